#include "morvane_app/run.hpp"

int main() { return morvane_app::run(); }
