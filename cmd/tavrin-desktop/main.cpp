#include "cmd/tavrin-desktop/desktop_main.h"

int main() { tavrin::desktop::run(); }
