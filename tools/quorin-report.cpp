// Prints the default holder layout as pretty JSON.
#include <cstdio>
#include <string>

#include "core/specimen/specimen.hpp"

int main() {
    std::string text = quorin::json::dump_pretty(quorin::json::to_json(quorin::specimen::layout(quorin::SpecimenConfig{})));
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    return 0;
}
