/*
 * Hands the arguments to run, whose result becomes the exit status.
 */
#include "morvane_app/run/run.hpp"

int main(int argc, char** argv) { return morvane_app::run::run(argc, argv); }
