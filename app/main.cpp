// The Quorin desktop application. It takes no arguments.
#include "app/startup.hpp"

int main() { return quorin::app::run(); }
