#pragma once
// The one way into Boost.Asio/Beast. Boost 1.74's awaitable.hpp uses
// std::exchange without including <utility>, which breaks under C++23;
// including it first here keeps every user of Asio compiling.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
