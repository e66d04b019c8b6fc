#include "ui/UnattendedRun.h"

#include <csignal>

int main(int argc, char **argv) {
    // A file-size limit then fails the test log's write, which the run
    // reports, instead of killing the station mid-record.
    std::signal(SIGXFSZ, SIG_IGN);
    return TavistoMain(argc, argv);
}
