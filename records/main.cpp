/*
 * Entry point that hands its arguments to RecordsMain and returns that status.
 */
#include "records/RecordsMain.h"

int main(int argc, char **argv) {
    return RecordsMain(argc, argv);
}
