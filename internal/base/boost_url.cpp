// Boost.URL, compiled from its own sources in this one unit in place of Debian's archive, for
// one reason: its url_base.ipp includes <iostream> without using it, and every unit that
// includes <iostream> runs the standard streams' set-up (eight streams and the classic locale
// with all its facets) at each start of the program, about a third of a millisecond of a short
// command's start here. Nothing in the program uses those streams, so that include is made a
// no-op, with <istream> and <ostream> standing in for what the sources do use.
#include <istream>
#include <ostream>
#define _GLIBCXX_IOSTREAM 1

#include <boost/url/src.hpp>
