// The one translation unit that compiles Asio, its TLS layer and Beast. Every
// other file includes their headers only; the build defines the separate
// compilation macros for the whole program.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
