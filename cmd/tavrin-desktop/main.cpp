/*
 * Ends the process with the outcome of the run.
 */
#include "cmd/tavrin-desktop/desktop_main.h"

int main() { tavrin::desktop::exit_with(tavrin::desktop::run()); }
