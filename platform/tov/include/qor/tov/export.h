#pragma once
// Symbols of the middleware libraries that other libraries and applications use.
#define TOV_API __attribute__((visibility("default")))
