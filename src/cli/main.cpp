// sidefold: converts a D88 image whose track table lists the sides one
// after the other (SEQTRK) into an interleaved double-sided one.
//   usage: sidefold [-f] <infile> <outfile>
#include "cli/run.h"

int main(int argc, char** argv) {
    return run_sidefold(argc, argv);
}
