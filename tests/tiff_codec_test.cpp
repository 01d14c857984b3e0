#include <gtest/gtest.h>
TEST(Tiff, Placeholder) {}
