#pragma once
// Runs a test with the crypto library's MD4 and DES (false) and with the built-in ones (true).

#include "sasl/digests.h"

#include <gtest/gtest.h>

class LegacyAlgorithmParam : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!GetParam() && !sasl::LegacyAlgorithmsFromLibrary())
            GTEST_SKIP() << "the crypto library's legacy algorithms are not available";
        sasl::ForceBuiltinLegacyAlgorithmsForTesting(GetParam());
    }
    void TearDown() override { sasl::ForceBuiltinLegacyAlgorithmsForTesting(false); }
};
