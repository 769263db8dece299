// One run of sidefold-all, from the arguments to the exit status.
#ifndef SIDEFOLD_BATCH_BATCH_RUN_H
#define SIDEFOLD_BATCH_BATCH_RUN_H

int run_sidefold_all(int argc, char** argv);

#endif
