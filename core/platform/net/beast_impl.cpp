// Beast and Asio's TLS layer are compiled once, here; every other file sees only declarations
// (BOOST_BEAST_SEPARATE_COMPILATION and BOOST_ASIO_SEPARATE_COMPILATION are set for the library).
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
