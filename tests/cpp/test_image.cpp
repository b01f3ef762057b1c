#include <gtest/gtest.h>

#include "render/source_image.hpp"

TEST(SourceImageSmoke, DecodesAFile) {
    auto image = morlu::SourceImage::open(MORLU_TESTDATA_DIR "/pngsuite/basn6a08.png");
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->width(), 32u);
}
