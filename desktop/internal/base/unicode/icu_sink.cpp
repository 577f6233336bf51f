/*
 * Holds the explicit instantiation that the header's extern template declaration relies on.
 */
#include "base/unicode/icu_sink.h"

template class icu::StringByteSink<std::string>;
