#include "ui/DadevuvuDev.h"

#include <QApplication>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    DadevuvuDev window;
    window.show();
    if (!window.StartUp())
        return 0;
    return app.exec();
}
