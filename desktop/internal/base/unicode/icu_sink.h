// The sink ICU's UTF-8 calls write into, appending to a std::string.
//
// A class derived from icu::ByteSink carries type information that points
// at ByteSink's, a table inside ICU, which the loader must then find as the
// program loads. The one such class the program uses is instantiated only
// in icu_sink.cpp, built without type information: ICU is then a library
// the program opens at its first call (desktop/cmd/sonavel), and the start
// that only hands its link to the running program never loads it. Include
// this header wherever the sink is used, so that no other file makes the
// class's tables again.
#pragma once

#include <unicode/bytestream.h>

#include <string>

extern template class icu::StringByteSink<std::string>;
