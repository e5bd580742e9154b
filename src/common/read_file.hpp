#pragma once
// Reading a whole file named on the command line, with the one wording of
// its failure that start-up's fatal lines use.

#include <string>

// False with "open PATH: no such file or directory", "read PATH: is a
// directory" or the like in `error`.
bool readFileText(const std::string& path, std::string& out, std::string& error);
