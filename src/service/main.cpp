/*
 * Hands the command line and HELPER_EXPECTED_DIGEST to Run and returns its result.
 */
#include "src/service/shell.h"

int main(int argc, char** argv) { return service::Run(argc, argv, HELPER_EXPECTED_DIGEST); }
