// One run of sidefold: the arguments in, the lines out, the exit status
// back.  The process entry is main.cpp; the tests of the policy run it over
// a file system of their own.
#ifndef SIDEFOLD_CLI_RUN_H
#define SIDEFOLD_CLI_RUN_H

int run_sidefold(int argc, char** argv);

#endif
