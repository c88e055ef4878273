// Boost.Asio's TLS part and Boost.Beast, compiled once for the whole program.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
