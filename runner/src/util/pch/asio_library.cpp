// Asio's compiled part: with BOOST_ASIO_SEPARATE_COMPILATION set for the whole
// tree, Asio's headers only declare its non-template functions, and this unit
// defines them.
#include <boost/asio/impl/src.hpp>
