// The digests through the system's CNG: known vectors, in pieces and whole.
#include "platform/files/Digest.h"

#include "Check.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// Each byte gives two upper-case digits, high half first, to match the form of the expected
// strings. The bytes are taken as unsigned char so that one such as 0x90 indexes digits 9 and 0;
// as a negative char it would index before the table.
std::string hex(const std::string &raw)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace

int wmain()
{
    using Kind = os::Digest::Kind;
    check(hex(os::Digest::of(Kind::Md5, "abc", 3)) == "900150983CD24FB0D6963F7D28E17F72",
          "MD5 of abc");
    check(hex(os::Digest::of(Kind::Sha256, "abc", 3)) ==
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
          "SHA-256 of abc");
    const std::string million(1000000, 'a');
    os::Digest pieces(Kind::Sha256);
    // 4099 does not divide the million: 243 full pieces cover 996057 bytes and the last one takes
    // the remaining 3943, hence the min.
    for (size_t at = 0; at < million.size(); at += 4099)
        pieces.add(million.data() + at, std::min<size_t>(4099, million.size() - at));
    check(hex(pieces.finish()) ==
              "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0",
          "SHA-256 of a million a, in pieces");
    // Nothing is added between the two finish calls, so the expected value is the digest of no
    // input at all.
    check(hex(pieces.finish()) ==
              "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
          "a finished digest starts over");
    return finish();
}
