// Boost.JSON compiled into the program, for the Windows build, which has no Boost library
// binaries (only headers) from the build machine.
#include <boost/json/src.hpp>
