#include "batch_dealer.h"

#include <gtest/gtest.h>
