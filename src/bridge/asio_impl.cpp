// Asio and Beast are compiled here once (separate compilation), not in every transport file.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
