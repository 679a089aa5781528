/*
 * Checks how command-line arguments, paths and socket addresses are read, and the exact text
 * written for a set of arguments. Arguments go through a helper that supplies the program name and
 * swallows console output, while the other tests call the functions directly on tables of input
 * and expected output. In those tables a null expectation means the input must be refused. The
 * path test changes environment variables of the whole process and does not restore them, so tests
 * that run later see its values.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "main/args.hpp"

namespace dropnote {
namespace {

// Callers pass just the arguments, since the program name is put in front here. A refusal comes
// back as nullopt after its exit code has been checked to be 2.
std::optional<Args> parse(std::vector<const char*> argv) {
  argv.insert(argv.begin(), "dropnote_be");
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  auto outcome = parse_args(static_cast<int>(argv.size()), argv.data());
  // Both captures end before the check below, so a failure report still reaches the console.
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  if (!outcome.args) {
    EXPECT_EQ(outcome.exit_code, 2);
  }
  return outcome.args;
}

TEST(CommandLine, DefaultsAndBothOptionForms) {
  const auto defaults = parse({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->db_path, std::nullopt);
  EXPECT_EQ(defaults->address, "127.0.0.1");
  EXPECT_EQ(defaults->port, 50051);
  EXPECT_EQ(defaults->network_mode, NetworkMode::local_network);
  EXPECT_EQ(defaults->output_dir, ".");

  const auto given = parse({"-d", "x.db", "--address", "0.0.0.0", "-p", "010", "--network-mode", "internet", "-o", "out"});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->db_path, std::optional<std::string>("x.db"));
  EXPECT_EQ(given->port, 10);  // decimal, never octal
  EXPECT_EQ(given->network_mode, NetworkMode::internet);
  EXPECT_EQ(given->output_dir, "out");
}

TEST(CommandLine, RefusesBadArguments) {
  for (const auto& argv : std::vector<std::vector<const char*>>{
           {"-p", "65536"}, {"-p", "-1"}, {"-p", "0x10"}, {"-p", ""}, {"-p", "5o"}, {"-n", "Internet"},
           {"-n", "public"}, {"--bogus"}, {"-p"}, {"extra"}}) {
    // Each inner list needs at least one element, because argv[0] labels the failure.
    EXPECT_FALSE(parse(argv)) << argv[0];
  }
  const auto edge = parse({"-p", "65535"});
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->port, 65535);
}

TEST(PathExpansion, ShellLikeWithoutRunningAnything) {
  setenv("HOME", "/home/tester", 1);
  setenv("DN_SET", "value", 1);
  unsetenv("DN_NOPE");
  struct Case {
    const char* in;
    const char* out;  // nullptr: an error
  };
  // A tilde expands only at the start, alone or before a slash. An unset variable is an error
  // unless ":-" gives a default, and a set one wins over its default. Command substitutions and a
  // dollar sign with no name after it stay as literal text.
  const Case cases[] = {
      {"~", "/home/tester"},
      {"~/a/b/x.db", "/home/tester/a/b/x.db"},
      {"~user/x", "~user/x"},
      {"a/~/b", "a/~/b"},
      {"$DN_SET/x", "value/x"},
      {"${DN_SET}x", "valuex"},
      {"${DN_NOPE:-out}", "out"},
      {"${DN_SET:-out}", "value"},
      {"$DN_NOPE", nullptr},
      {"${DN_NOPE}", nullptr},
      {"$(touch /tmp/dropnote-pwned)", "$(touch /tmp/dropnote-pwned)"},
      {"`id`", "`id`"},
      {"cost$", "cost$"},
      {"$ 1", "$ 1"},
      {"plain.db", "plain.db"},
  };
  for (const auto& c : cases) {
    const auto got = expand_path(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in << ": " << got.error();
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in;
    }
  }
}

TEST(SocketAddress, ParsesOnlyLiteralAddresses) {
  struct Case {
    const char* in;
    const char* text;  // nullptr: refused
  };
  // IPv6 needs brackets followed by a colon, host names are not looked up, and IPv4 needs four
  // parts without leading zeros. Port 0 is accepted, 65536 is not.
  const Case cases[] = {
      {"127.0.0.1:50051", "127.0.0.1:50051"}, {"0.0.0.0:0", "0.0.0.0:0"},     {"[::1]:50051", "[::1]:50051"},
      {"[::]:1", "[::]:1"},                   {"::1:50051", nullptr},          {"localhost:50051", nullptr},
      {"1.2.3:5", nullptr},                   {"01.2.3.4:5", nullptr},         {"256.0.0.1:5", nullptr},
      {"1.2.3.4:", nullptr},                  {"[::1]50051", nullptr},         {"1.2.3.4:65536", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_socket_address(c.in);
    if (c.text) {
      ASSERT_TRUE(parsed) << c.in;
      EXPECT_EQ(parsed->text(), c.text);
    } else {
      EXPECT_FALSE(parsed) << c.in;
    }
  }
}

TEST(ArgsFile, ExactText) {
  EXPECT_EQ(args_file_text(std::nullopt, "127.0.0.1", 50051, "."),
            "Command line arguments:\n  db_path: None\n  address: \"127.0.0.1\"\n  port: 50051\n  output_dir: \".\"\n");
  // Quotes and tabs inside values are written as escapes, so each value stays on one line.
  EXPECT_EQ(args_file_text("/h/a \"b\".db", "::1", 7, "/o\tut"),
            "Command line arguments:\n  db_path: Some(\"/h/a \\\"b\\\".db\")\n  address: \"::1\"\n  port: 7\n"
            "  output_dir: \"/o\\tut\"\n");
}

}  // namespace
}  // namespace dropnote
