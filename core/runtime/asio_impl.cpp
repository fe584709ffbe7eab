// Asio is built in separate-compilation mode: its implementation lives in this one file.
#include <boost/asio/impl/src.hpp>
