/*
 * Checks the SASL code's shared random generator, how its seed is taken from a digest, and the
 * platform clock, counter and random-byte calls. Each fixture test pins the generator's state with
 * SetRandomStateForTesting, draws with RandomValue and reads the state back. TearDown puts the
 * state back to zero, which the seeding test shows is the unseeded state: the next draw from it
 * seeds itself. The SystemTime tests check the wall-clock value in 100-nanosecond units, that the
 * counter never goes back, and that two random-byte requests differ.
 */
#include "platform/systime.h"
#include "sasl/random.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

class RandomGenerator : public testing::Test {
protected:
    // Zero is the unseeded state, so each test starts unseeded unless it sets a state itself.
    void TearDown() override { sasl::SetRandomStateForTesting(0); }
};

TEST_F(RandomGenerator, XorshiftStepsAndUpperProductBits) {
    // From state 1 the xorshift states are 0x42021, 0x4080601, 0x9dcca8c5, 0x1255994f.
    sasl::SetRandomStateForTesting(1);
    // RandomValue steps the state first, then returns the upper 32 bits of new state times range:
    // 0x42021 × 65535 is about 4.13 × 2^32, which gives 4.
    EXPECT_EQ(sasl::RandomValue(65535), 4u);
    EXPECT_EQ(sasl::RandomStateForTesting(), 0x42021u);
    // With range 0xFFFFFFFF the product is state × 2^32 − state, whose upper half is state − 1.
    EXPECT_EQ(sasl::RandomValue(0xFFFFFFFFu), 0x4080600u);
    // 0x9dcca8c5 is about 0.616 of 2^32, so 616 of 1000.
    EXPECT_EQ(sasl::RandomValue(1000), 616u);
    // A range of zero yields zero but still steps the state, as the next line shows by reaching
    // the fourth state.
    EXPECT_EQ(sasl::RandomValue(0), 0u);
    EXPECT_EQ(sasl::RandomStateForTesting(), 0x1255994fu);
}

TEST_F(RandomGenerator, ValuesStayBelowRange) {
    sasl::SetRandomStateForTesting(0xDEADBEEF);
    std::uint32_t highest = 0;
    for (int i = 0; i < 20000; ++i) {
        std::uint32_t v = sasl::RandomValue(10);
        ASSERT_LT(v, 10u);
        highest = std::max(highest, v);
    }
    // 20000 draws must reach the top value, not merely stay below ten.
    EXPECT_EQ(highest, 9u);
    // With range 1 the upper 32 bits of state × 1 are always zero.
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(sasl::RandomValue(1), 0u);
}

TEST_F(RandomGenerator, SeedsItselfOnFirstDraw) {
    sasl::SetRandomStateForTesting(0);
    sasl::RandomValue(100);
    std::uint32_t first = sasl::RandomStateForTesting();
    // A draw from state zero seeds first, so the state afterwards is not zero.
    EXPECT_NE(first, 0u);
    // A fresh seed comes from a fresh counter reading and fresh random bytes.
    sasl::SetRandomStateForTesting(0);
    sasl::RandomValue(100);
    EXPECT_NE(sasl::RandomStateForTesting(), first);
}

// Two threads together draw exactly the values one thread would: no state is drawn twice (a
// repeated NTLM challenge or message identifier) and none is skipped.
TEST_F(RandomGenerator, DrawsFromSeveralThreadsAreDistinctSteps) {
    constexpr int kPerThread = 200000;
    sasl::SetRandomStateForTesting(0x12345678);
    std::vector<std::uint32_t> expected;
    // The same seed drawn on one thread gives the reference sequence of 2 × kPerThread values.
    for (int i = 0; i < 2 * kPerThread; ++i)
        expected.push_back(sasl::RandomValue(0xFFFFFFFFu));
    sasl::SetRandomStateForTesting(0x12345678);
    std::vector<std::uint32_t> a, b;
    a.reserve(kPerThread);
    b.reserve(kPerThread);
    // Both threads wait on go so that they start together and contend for the state.
    std::atomic<bool> go{false};
    auto draw = [&](std::vector<std::uint32_t>& out) {
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < kPerThread; ++i)
            out.push_back(sasl::RandomValue(0xFFFFFFFFu));
    };
    std::thread t1(draw, std::ref(a)), t2(draw, std::ref(b));
    go = true;
    t1.join();
    t2.join();
    a.insert(a.end(), b.begin(), b.end());
    // The interleaving of the two threads is not fixed, so both lists are sorted; with range
    // 0xFFFFFFFF each value is its state minus one, so equal sorted lists mean no state was
    // repeated or skipped.
    std::sort(a.begin(), a.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(a == expected);
}

// The seed is the first non-zero little-endian word at byte offsets 0 to 11: bytes 01 02 03 04
// give 0x04030201, a lone 0x01 at byte 4 is first seen as the top byte of the word at offset 1,
// and byte 14 is the top byte of the word at offset 11.
TEST(RandomSeed, FirstNonZeroWordAtByteOffsetsZeroToEleven) {
    struct Case {
        sasl::Md5Digest digest;
        std::uint32_t seed;
    } const cases[] = {
        {{0x01, 0x02, 0x03, 0x04, 0x05}, 0x04030201u},
        {{0, 0, 0, 0, 0x01}, 0x01000000u},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}, 0x80000000u},
        // Byte 15 lies beyond every word that is looked at.
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x55}, sasl::kRandomFallbackSeed},
        {{}, sasl::kRandomFallbackSeed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sasl::RandomSeedFromDigest(c.digest), c.seed) << sasl::HexLower(c.digest);
    // The fallback must differ from zero, which the generator treats as unseeded.
    EXPECT_NE(sasl::kRandomFallbackSeed, 0u);
}

TEST(RandomSeed, DigestOfCounterAndRandomBytes) {
    // MD5 of these 16 bytes begins c5 53 45 2d.
    std::string material("\x01\x02\x03\x04\x05\x06\x07\x08"
                         "abcdefgh",
                         16);
    // The first four digest bytes are read little-endian: c5 53 45 2d give 0x2d4553c5.
    EXPECT_EQ(sasl::RandomSeedFromMaterial(material), 0x2d4553c5u);
}

TEST(SystemTime, HundredNanosecondsSince1601) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // Unix time in microseconds times ten is in 100-nanosecond units, then offset by the constant
    // for the Unix epoch counted from 1601.
    std::uint64_t expected =
        platform::kFileTimeUnixEpoch +
        std::chrono::duration_cast<std::chrono::microseconds>(now).count() * 10;
    std::uint64_t actual = platform::SystemTimeAsFileTime();
    EXPECT_NEAR(static_cast<double>(actual), static_cast<double>(expected), 5e7); // 5 s

    platform::SetSystemTimeForTesting(123456789);
    EXPECT_EQ(platform::SystemTimeAsFileTime(), 123456789u);
    // nullopt drops the override and the real clock is read again.
    platform::SetSystemTimeForTesting(std::nullopt);
    EXPECT_GT(platform::SystemTimeAsFileTime(), platform::kFileTimeUnixEpoch);
}

TEST(SystemTime, PerformanceCounterNeverGoesBack) {
    ASSERT_TRUE(platform::PerformanceCounterAvailable());
    std::uint64_t previous = *platform::PerformanceCounter();
    for (int i = 0; i < 1000; ++i) {
        std::uint64_t now = *platform::PerformanceCounter();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

TEST(SystemTime, CryptoRandomBytesDiffer) {
    unsigned char a[16] = {}, b[16] = {};
    ASSERT_TRUE(platform::CryptoRandomBytes(a, sizeof a));
    ASSERT_TRUE(platform::CryptoRandomBytes(b, sizeof b));
    EXPECT_NE(std::string(a, a + 16), std::string(b, b + 16));
    // A zero-length request succeeds even with a null buffer.
    EXPECT_TRUE(platform::CryptoRandomBytes(nullptr, 0));
}

} // namespace
