// Encrypted values, reply checks and the encrypting body stream, checked against the openssl CLI
// and against replies made here by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/cloud/cloud_http.h"
#include "app/cloud/cloud_http_test.h"
#include "common/utils/vexa_base64.h"
#include "zel_test_support.h"
#include "zelmar/zel_crypto.h"

namespace {

// The key set in the upload context by SetUp; envelope encrypts replies with it and the openssl
// check passes it as hex, so all three must use this same array.
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// The IV set in the context; encrypted values and the body stream are checked by decrypting with
// it, while reply envelopes carry an IV of their own.
const uint8_t kIv[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

// Encodes to URL-safe base64 into a buffer of twice the input plus 8 bytes, enough for the 4-per-3
// growth and a terminator, and returns the text up to the first NUL.
std::string b64u(const std::vector<uint8_t> &b)
{
    std::vector<char> out(b.size() * 2 + 8);
    vexa_base64_encode_url(b.data(), static_cast<unsigned>(b.size()), out.data(), static_cast<unsigned>(out.size()));
    return out.data();
}

std::vector<uint8_t> unb64u(const std::string &s)
{
    // The decoded length never exceeds the text length, so this buffer always suffices; it is then
    // cut to the byte count the decoder returns.
    std::vector<uint8_t> out(s.size() + 4);
    const unsigned n = vexa_base64_decode_url(s.c_str(), static_cast<unsigned>(s.size()), out.data(),
                                              static_cast<unsigned>(out.size()));
    out.resize(n);
    return out;
}

std::string sign_of(const std::string &text)
{
    char s[48];
    // A result of 0 or less records a failure but still returns whatever the 48-byte buffer holds.
    EXPECT_GT(cloud_encrypt_sign(text.c_str(), s, sizeof s), 0);
    return s;
}

// A reply envelope around raw (already padded or deliberately broken) plain bytes.
std::string envelope(std::vector<uint8_t> raw, const std::vector<uint8_t> &iv, bool good_sign = true,
                     size_t iv_sent = 16)
{
    std::vector<uint8_t> cipher(raw.size());
    // Only non-empty whole blocks are encrypted; any other length is sent as its raw bytes, so the
    // decrypter sees cipher text of a length CBC cannot produce.
    if (!raw.empty() && raw.size() % 16 == 0)
        zel_crypto_aes128_cbc_encrypt(kKey, iv.data(), raw.data(), cipher.data(), raw.size());
    else
        cipher = raw;
    // iv_sent lets a test cut the IV short, e.g. 15 bytes instead of 16.
    const std::string data = b64u(cipher), iv_text = b64u({iv.begin(), iv.begin() + iv_sent});
    // The signature covers the data text followed by the IV text; appending "x" signs different
    // text, so the sent sign no longer matches.
    const std::string sign = sign_of(data + iv_text + (good_sign ? "" : "x"));
    return "{\"data\":\"" + data + "\",\"sign\":\"" + sign + "\",\"iv\":\"" + iv_text + "\"}";
}

std::vector<uint8_t> padded(const std::string &plain)
{
    std::vector<uint8_t> b(plain.begin(), plain.end());
    // PKCS#7: n is 1 to 16, so "{}" gets 14 bytes of value 14 and a 16-byte string gets a whole
    // extra block of 16s.
    const uint8_t n = static_cast<uint8_t>(16 - b.size() % 16);
    b.insert(b.end(), n, n);
    return b;
}

class CloudCrypt : public ::testing::Test {
protected:
    // Runs before each test, so every test starts from the same context that cloud_upload_ctx
    // hands to the functions under test.
    void SetUp() override { cloud_http_test_set_context("https://localhost", kKey, "tok", kIv, "zelmar.cam.z1", nullptr); }

    // Returns what http_response_decrypt returns (plain length, -1 or an error code) and copies
    // the plain text out only when the length is positive.
    int decrypt(const std::string &reply, std::string *plain = nullptr)
    {
        char out[4096];
        const int n = http_response_decrypt(&cloud_upload_ctx(), reply.c_str(), out, sizeof out);
        if (plain && n > 0)
            *plain = out;
        return n;
    }

    // Temporary directory for the files the tests write, such as the cipher text handed to
    // openssl.
    zeltest::TempRoot root_;
};

TEST_F(CloudCrypt, ValuesOfAnyLengthDecryptWithOpenssl)
{
    const std::string keyhex = zeltest::hex(kKey, 16), ivhex = zeltest::hex(kIv, 16);
    // Lengths on both sides of the 16-byte block and of 3072.
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 1000u, 3071u, 3072u, 3073u, 3100u}) {
        std::string plain;
        for (size_t i = 0; i < len; ++i)
            plain += static_cast<char>('a' + i * 7 % 26);
        // PKCS#7 always adds 1 to 16 bytes: length 15 gives 16 cipher bytes, length 16 gives 32.
        const size_t cipher = (len / 16 + 1) * 16;
        // Unpadded base64 length: for 16 cipher bytes, 5 full groups give 20 characters and the 1
        // byte left gives 2 more, so 22.
        const size_t text = cipher / 3 * 4 + (cipher % 3 ? cipher % 3 + 1 : 0);
        // Padded base64 length plus a terminator: 16 cipher bytes give 6 × 4 + 1 = 25, and the
        // call with 24 must return -1.
        const size_t room = (cipher + 2) / 3 * 4 + 1;
        std::vector<char> out(room);
        ASSERT_EQ(_data_encrypt_and_base64_endcode(&cloud_upload_ctx(), plain.data(), len, out.data(), out.size()),
                  static_cast<int>(text))
            << len;
        // One byte less is refused, not overrun.
        EXPECT_EQ(_data_encrypt_and_base64_endcode(&cloud_upload_ctx(), plain.data(), len, out.data(), room - 1), -1);
        const std::vector<uint8_t> bytes = unb64u(out.data());
        const std::string f = root_.dir() + "/c.bin";
        std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
        std::string dec;
        // openssl enc -d takes the raw key and IV as hex and strips PKCS#7 padding itself, so exit
        // code 0 and equal output show standard AES-128-CBC.
        ASSERT_EQ(zeltest::run_command("openssl enc -d -aes-128-cbc -K " + keyhex + " -iv " + ivhex + " -in " + f, &dec),
                  0);
        EXPECT_EQ(dec, plain) << len;
    }
}

TEST_F(CloudCrypt, GoodReplyDecrypts)
{
    // An IV unlike kIv, so a good result shows the decrypter uses the IV carried in the reply.
    const std::vector<uint8_t> iv(16, 0x33);
    std::string plain;
    // 15 is the length of {"result":"OK"}.
    EXPECT_EQ(decrypt(envelope(padded("{\"result\":\"OK\"}"), iv), &plain), 15);
    EXPECT_EQ(plain, "{\"result\":\"OK\"}");
    EXPECT_EQ(cloud_reply_result(plain.c_str()), 0);
    // POST replies carry their headers in front.
    EXPECT_EQ(decrypt("HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n" + envelope(padded("{}"), iv)), 2);
    // Headers that hold JSON of their own, after an interim reply.
    EXPECT_EQ(decrypt("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nReport-To: {\"group\":\"x\",\"max_age\":1}\r\n"
                      "NEL: {\"report_to\":\"x\"}\r\n\r\n" +
                      envelope(padded("{}"), iv)),
              2);
}

TEST_F(CloudCrypt, HostileRepliesAreRefused)
{
    const std::vector<uint8_t> iv(16, 0x44);
    std::vector<uint8_t> pad0 = padded("{\"result\":\"ok\"}");
    // A pad byte of 0 is not a valid padding length.
    pad0.back() = 0;
    std::vector<uint8_t> pad17(pad0.size(), ' ');
    // 17 is longer than one block.
    pad17.back() = 17;
    std::vector<uint8_t> over(pad0.size(), ' ');
    // 0xF0 is longer than the whole value.
    over.back() = 0xF0;
    std::vector<uint8_t> mixed = padded("{\"result\":\"ok\"}xxxx");
    // The 19-byte text is padded with 13 bytes of 13; flipping the third from last makes it 12, so
    // the padding bytes disagree.
    mixed[mixed.size() - 3] ^= 1;
    EXPECT_EQ(decrypt(envelope(pad0, iv)), -1);
    EXPECT_EQ(decrypt(envelope(pad17, iv)), -1);
    EXPECT_EQ(decrypt(envelope(over, iv)), -1);
    EXPECT_EQ(decrypt(envelope(mixed, iv)), -1);
    EXPECT_EQ(decrypt(envelope(padded("{}"), iv, false)), -1);
    EXPECT_EQ(decrypt(envelope(padded("{}"), iv, true, 15)), -1);
    // 15 bytes, which envelope sends unencrypted as a length that is not a block multiple.
    std::vector<uint8_t> odd = padded("{}");
    odd.pop_back();
    EXPECT_EQ(decrypt(envelope(odd, iv)), -1);
    // A 2100-byte plain value is refused, although it would fit the 4096-byte output buffer.
    EXPECT_EQ(decrypt(envelope(padded(std::string(2100, ' ')), iv)), -1);
    // The whole padding block alone leaves nothing.
    EXPECT_EQ(decrypt(envelope(padded(""), iv)), -1);
    // A reply without a data field.
    EXPECT_EQ(decrypt("{\"sign\":\"a\",\"iv\":\"b\"}"), -1);
    // Text naming 401 Unauthorized maps to CLOUD_HTTP_UNAUTHORIZED instead of -1.
    EXPECT_EQ(decrypt("garbage 401 Unauthorized"), CLOUD_HTTP_UNAUTHORIZED);
}

TEST_F(CloudCrypt, FailuresWithoutUsableCodeAreFailures)
{
    // Only a non-zero numeric code is returned; a missing, zero or quoted code, or a reply that is
    // not an object, gives -1.
    EXPECT_EQ(cloud_reply_result("{\"result\":\"fail\",\"code\":400208}"), 400208);
    EXPECT_EQ(cloud_reply_result("{\"result\":\"fail\"}"), -1);
    EXPECT_EQ(cloud_reply_result("{\"result\":\"fail\",\"code\":0}"), -1);
    EXPECT_EQ(cloud_reply_result("{\"result\":\"fail\",\"code\":\"400\"}"), -1);
    EXPECT_EQ(cloud_reply_result("[1]"), -1);
}

TEST_F(CloudCrypt, EventNamesFollowTheirOrder)
{
    char out[256];
    // Names are joined by ':' in bit order: 2 + 4 + 12 + 12 + 11 characters plus 4 separators make
    // 45.
    EXPECT_EQ(parse_event_flag(0x1 | 0x2 | 0x4 | 0x200 | 0x800000, out, sizeof out), 45);
    EXPECT_STREQ(out, "AI:Face:PeopleMotion:ObjectMotion:LouderSound");
    EXPECT_EQ(parse_event_flag(0, out, sizeof out), 0);
    EXPECT_EQ(parse_event_flag(1, out, 0), -1);
    // An 8-byte buffer cannot hold the names of every flag, so the call returns -1.
    EXPECT_EQ(parse_event_flag(0xFFFFFF, out, 8), -1);
    EXPECT_STREQ(get_codec_name(35), "h265");
    EXPECT_STREQ(get_codec_name(1026), "g711u");
    EXPECT_EQ(get_codec_name(7), nullptr);
}

// Drains the body stream through buffers of a given size and checks cipher text and trailer.
void check_stream(const std::string &path, const std::string &content, size_t buffer)
{
    cloud_file_enc *enc = cloud_file_enc_open(&cloud_upload_ctx(), path.c_str());
    ASSERT_NE(enc, nullptr);
    vexa_http_stream *s = cloud_file_enc_stream(enc);
    // PKCS#7 length of the file: 1 byte gives 16, 16 bytes give 32.
    ASSERT_EQ(s->content_length, static_cast<int64_t>(content.size() / 16 * 16 + 16));
    std::vector<char> buf(buffer);
    std::string cipher, trailer;
    // Reads stop once content_length cipher bytes have come; each read must return something and
    // never more than the buffer.
    while (cipher.size() < static_cast<size_t>(s->content_length)) {
        const size_t n = http_read_file_callback(buf.data(), 1, buf.size(), s);
        ASSERT_GT(n, 0u);
        ASSERT_LE(n, buffer);
        cipher.append(buf.data(), n);
    }
    ASSERT_EQ(cipher.size(), static_cast<size_t>(s->content_length));
    // The trailer follows the cipher text: a 32-byte SHA-256 gives 43 unpadded base64 characters,
    // PKCS#7 pads these to 48 bytes, and 48 bytes encode to 64 characters.
    while (trailer.size() < 64)
        trailer.append(buf.data(), http_read_file_callback(buf.data(), 1, buf.size(), s));
    EXPECT_EQ(trailer.size(), 64u);
    cloud_file_enc_close(enc);

    std::vector<uint8_t> plain(cipher.size());
    // The body is decrypted with the context's IV, kIv.
    const int n = zel_crypto_aes128_cbc_pkcs7_decrypt(kKey, kIv, reinterpret_cast<const uint8_t *>(cipher.data()),
                                                      cipher.size(), plain.data(), plain.size());
    ASSERT_EQ(n, static_cast<int>(content.size()));
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + n), content);
    const std::vector<uint8_t> t = unb64u(trailer);
    std::vector<uint8_t> digest_text(t.size());
    const int m = zel_crypto_aes128_cbc_pkcs7_decrypt(kKey, kIv, t.data(), t.size(), digest_text.data(),
                                                      digest_text.size());
    ASSERT_EQ(m, 43);
    uint8_t digest[ZEL_SHA256_LEN];
    // The digest covers the cipher text sent, not the file's plain bytes.
    zel_crypto_sha256(cipher.data(), cipher.size(), digest);
    EXPECT_EQ(std::string(digest_text.begin(), digest_text.begin() + m), b64u({digest, digest + sizeof digest}));
}

TEST_F(CloudCrypt, BodyStreamIsCipherTextThenDigest)
{
    // Sizes include exact block multiples, 40944 and 40960 among them, so that the one-block
    // padding case is covered.
    for (size_t size : {1u, 16u, 40944u, 40960u, 100000u}) {
        std::string content;
        for (size_t i = 0; i < size; ++i)
            content += static_cast<char>(i * 13 % 256);
        const std::string path = "/tmp/f.bin";
        root_.write_file(path, content);
        // Buffers from 32 bytes up, each larger or smaller than the cipher text.
        for (size_t buffer : {32u, 100u, 16384u, 65536u})
            check_stream(path, content, buffer);
    }
}

TEST_F(CloudCrypt, BodyStreamRefusesEmptyFilesAndTinyBuffers)
{
    const std::string empty = "/tmp/empty";
    root_.write_file(empty, "");
    // An empty file and a missing file both give no stream.
    EXPECT_EQ(cloud_file_enc_open(&cloud_upload_ctx(), empty.c_str()), nullptr);
    EXPECT_EQ(cloud_file_enc_open(&cloud_upload_ctx(), "/tmp/none"), nullptr);
    const std::string one = "/tmp/one";
    root_.write_file(one, "x");
    cloud_file_enc *enc = cloud_file_enc_open(&cloud_upload_ctx(), one.c_str());
    ASSERT_NE(enc, nullptr);
    // One byte under the 32-byte buffers that work above: the callback aborts the transfer instead
    // of returning a short read.
    char buf[31];
    EXPECT_EQ(http_read_file_callback(buf, 1, sizeof buf, cloud_file_enc_stream(enc)),
              static_cast<size_t>(CURL_READFUNC_ABORT));
    cloud_file_enc_close(enc);
}

} // namespace
