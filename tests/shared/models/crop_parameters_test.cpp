/*
 * Checks the crop record of seven reals: reading from JSON with zero for what is missing, writing
 * in a fixed key order, equality with a matching hash, and the short printed form.
 */
#include "tavelo_shared/models/crop_parameters.h"
#include "tavelo_shared/models/json_read.h"
#include "tavelo_shared/util/json.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tavelo;

TEST(CropParameters, MissingKeysReadAsZeroAndIntegersAsReals)
{
    const CropParameters empty = CropParameters::fromJson(Json::object());
    EXPECT_EQ(empty, CropParameters{});

    const CropParameters c = CropParameters::fromJson(Json::parse(R"({"x": 10, "y": 20.5, "width": 300,
        "height": 400, "original_width": null})"));
    // The null original width reads as 0.0, just like the keys that are absent.
    EXPECT_EQ(c, (CropParameters{10.0, 20.5, 300.0, 400.0, 0.0, 0.0, 0.0}));
}

TEST(CropParameters, WritesSevenRealsInOrderAndReadsThemBack)
{
    const CropParameters c{120, 80.25, 900, 1200, 1200, 1600, -3.5};
    EXPECT_EQ(dumpJson(c.toJson()), R"({"x":120.0,"y":80.25,"width":900.0,"height":1200.0,"original_width":1200.0,)"
                                    R"("original_height":1600.0,"rotation_degrees":-3.5})");
    // The round trip goes through text, so it also covers how the reals are formatted.
    EXPECT_EQ(CropParameters::fromJson(Json::parse(dumpJson(c.toJson()))), c);
}

TEST(CropParameters, NonNumberOrNonObjectFailsTheRead)
{
    EXPECT_THROW(CropParameters::fromJson(Json::parse(R"({"x": "10"})")), JsonReadError);
    // A boolean is not taken as the number 1.
    EXPECT_THROW(CropParameters::fromJson(Json::parse(R"({"rotation_degrees": true})")), JsonReadError);
    EXPECT_THROW(CropParameters::fromJson(Json::array()), JsonReadError);
}

TEST(CropParameters, EqualityAndHashCoverEveryField)
{
    const CropParameters a{10, 20, 300, 400, 1200, 1600, 0};
    CropParameters rotated = a;
    rotated.rotationDegrees = 90;
    EXPECT_NE(a, rotated);
    EXPECT_EQ(a, (CropParameters{10, 20, 300, 400, 1200, 1600, 0}));
    EXPECT_EQ(a.hashCode(), (CropParameters{10, 20, 300, 400, 1200, 1600, 0}).hashCode());
    EXPECT_NE(a.hashCode(), rotated.hashCode());

    CropParameters nan = a;
    nan.x = std::nan("");
    // NaN is unequal to itself, and the record's comparison follows that rule, so even a record
    // compared with itself differs.
    EXPECT_NE(nan, nan);
}

TEST(CropParameters, PrintsWholePixelsAndRotationWithOneDecimal)
{
    CropParameters c{10.7, 20, 300, 400, 1200, 1600, 0};
    // Positions are cut, not rounded: 10.7 prints as 10. A rotation of zero is left out.
    EXPECT_EQ(c.toString(), "CropParameters(x: 10, y: 20, 300x400 of 1200x1600)");
    c.rotationDegrees = 2.26;
    EXPECT_EQ(c.toString(), QString::fromUtf8("CropParameters(x: 10, y: 20, 300x400 of 1200x1600, rot: 2.3°)"));
    // Cutting goes toward zero: -7.9 gives -7 where rounding down would give -8, and -0.4 prints
    // as 0 without a minus sign.
    c = {-0.4, -7.9, 1, 1, 1, 1, 0};
    EXPECT_EQ(c.toString(), "CropParameters(x: 0, y: -7, 1x1 of 1x1)");
}
