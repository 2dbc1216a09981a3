// The one translation unit that compiles Asio, Asio's TLS layer and Beast
// (every other file is built with the *_SEPARATE_COMPILATION switches).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
