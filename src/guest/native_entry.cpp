#include "guest/native_entry.hpp"
