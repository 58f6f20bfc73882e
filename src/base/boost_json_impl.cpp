// Boost.JSON's compiled part, built into every program that uses the library
// instead of linking its shared library, which the platforms the service is
// installed on do not have. This must stay the only file that includes it.
#include <boost/json/src.hpp>
