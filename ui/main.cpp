#include "ui/UnattendedRun.h"

int main(int argc, char **argv) {
    return TavistoMain(argc, argv);
}
