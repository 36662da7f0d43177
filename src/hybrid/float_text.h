#pragma once
// Floats as the text files of the lexical engines write them. Pure functions;
// safe from any thread.

#include <string>

namespace vdb::hybrid {

// General notation with 6 significant digits, as printf "%g": "1.2", "1e-07".
std::string format_general(double value);

// A setting that a file must give back unchanged: the 6-digit general form
// when it reads back as the same float ("1.2", "0.75"), else 9 significant
// digits, which every float reads back from ("0.766666651").
std::string format_setting(float value);

}  // namespace vdb::hybrid
