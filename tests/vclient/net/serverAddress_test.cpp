/*
 * Checks how a server address is split into scheme, host, port and rest, and how bytes are quoted
 * for a form. A table of addresses runs through one parameterized test, which compares the parsed
 * parts and the port to connect to. Separate tests cover the lower-cased host name and the
 * addresses that must be refused with a ValueError.
 */
#include "vclient/net/serverAddress.hpp"

#include <gtest/gtest.h>

#include "vclient/error.hpp"

namespace vclient {
namespace {

// port is the text as written, while port_or_default is the one to use: 000443 becomes 443, and an
// empty, zero or out-of-range port such as 70000 gives 4443.
struct AddressRow {
  const char* name;
  const char* address;
  const char* scheme;
  const char* host;
  const char* port;
  const char* port_or_default;
  const char* rest;
};

class ServerAddressParse : public ::testing::TestWithParam<AddressRow> {};

TEST_P(ServerAddressParse, SplitsTheParts) {
  const AddressRow& row = GetParam();
  const ServerAddress a = parse_server_address(row.address);
  EXPECT_EQ(a.scheme, row.scheme);
  EXPECT_EQ(a.host, row.host);
  EXPECT_EQ(a.port, row.port);
  EXPECT_EQ(a.port_or_default(), row.port_or_default);
  EXPECT_EQ(a.rest, row.rest);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerAddressParse,
    ::testing::Values(
        AddressRow{"BareHost", "backup.example.com", "", "backup.example.com", "", "4443", ""},
        AddressRow{"HostAndPort", "backup.example.com:8443", "", "backup.example.com", "8443", "8443", ""},
        AddressRow{"SchemeLowered", "HTTPS://Backup.Example.com/x?y#z", "https", "Backup.Example.com", "", "4443",
                   "/x?y#z"},
        AddressRow{"UserInfoSkipped", "https://me@host:9000/p", "https", "host", "9000", "9000", "/p"},
        AddressRow{"EmptyPort", "host:", "", "host", "", "4443", ""},
        AddressRow{"PortOutOfRange", "host:70000", "", "host", "70000", "4443", ""},
        AddressRow{"PortZero", "host:0", "", "host", "0", "4443", ""},
        AddressRow{"PortLeadingZeros", "host:000443", "", "host", "000443", "443", ""},
        AddressRow{"Ipv6Literal", "[::1]:8443", "", "[::1]", "8443", "8443", ""},
        AddressRow{"Ipv6LiteralWithoutPort", "https://[fe80::1]/p", "https", "[fe80::1]", "", "4443", "/p"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerAddressParse, HostNameIsLowerCased) {
  EXPECT_EQ(parse_server_address("Backup.EXAMPLE.com").hostname(), "backup.example.com");
}

TEST(ServerAddressParse, UnreadableAddressesAreValueErrorsNamingTheAddress) {
  // A missing host and a port with anything but digits are refused, whereas a bare colon as in
  // host: is accepted by the table above.
  for (const char* address : {"", "https://", "https://:4443", "host:44x3", "host:-1", "@host:1a/p"}) {
    SCOPED_TRACE(address);
    try {
      (void)parse_server_address(address);
      FAIL() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("'") + address + "'"), std::string::npos) << e.what();
    }
  }
}

// A blank becomes + and so a real + has to become %2B. The two bytes of the accented letter are
// escaped one by one, and the text already in out stays in front.
TEST(FormQuoting, KeepsUnreservedBytesAndEscapesTheRest) {
  std::string out = "x=";
  append_form_quoted(out, "aZ09_.- +&=/\xc3\xa9~");
  EXPECT_EQ(out, "x=aZ09_.-+%2B%26%3D%2F%C3%A9%7E");
}

}  // namespace
}  // namespace vclient
