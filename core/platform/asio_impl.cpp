// The one translation unit that compiles Asio's implementation; every other file uses the
// headers with BOOST_ASIO_SEPARATE_COMPILATION (set by the zv_platform target).
#include <boost/asio/impl/src.hpp>
