#include "rkt/UpdateProcedure.h"

#include <csignal>

int main(int argc, char **argv) {
    // A file-size limit on rkt.log is a failed log write, never the end of a download.
    std::signal(SIGXFSZ, SIG_IGN);
    return runUpdate(argc, argv);
}
