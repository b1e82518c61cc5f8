/*
 * Hands the command line to run() and returns its exit status.
 */
#include "frontend/cli.h"

int main(int argc, char** argv) { return ox2::run(argc, argv); }
