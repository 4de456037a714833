#include "morvane_app/run/run.hpp"

int main() { return morvane_app::run::run(); }
