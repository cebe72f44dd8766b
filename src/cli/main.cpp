/*
 * Passes the process arguments to main_entry and returns its status.
 */
#include "cli/entry.h"

int main(int argc, char** argv) { return palix::cli::main_entry(argc, argv); }
