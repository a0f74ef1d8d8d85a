#include "desktop_client/dotenv.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace dc = desktop_client;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

struct SyntaxCase {
  const char* text;
  dc::EnvEntries expected;
};

TEST(ParseDotenv, Syntax) {
  const SyntaxCase cases[] = {
      {"A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"\n   \n# comment\n  # indented comment\nA=1\n", {{"A", "1"}}},
      {"export A=1\nexport\tB=2\nexported=3\n", {{"A", "1"}, {"B", "2"}, {"exported", "3"}}},
      {"  A  =  padded  \n", {{"A", "padded"}}},
      {"A='single # not comment'\nB=\"double # not comment\"\n",
       {{"A", "single # not comment"}, {"B", "double # not comment"}}},
      {"A=\"line\\nbreak \\\"q\\\" \\\\ \\t\"\n", {{"A", "line\nbreak \"q\" \\ \t"}}},
      {"A='no \\n escapes'\n", {{"A", "no \\n escapes"}}},
      {"A=bare # comment\nB=x#not-a-comment\n", {{"A", "bare"}, {"B", "x#not-a-comment"}}},
      {"A='q' # comment after quote\n", {{"A", "q"}}},
      {"A=\nB=''\nC=\"\"\n", {{"A", ""}, {"B", ""}, {"C", ""}}},
      {"A=x=y\n", {{"A", "x=y"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"\xEF\xBB\xBF" "A=1\n", {{"A", "1"}}},
      {"A=中文 值\n", {{"A", "中文 值"}}},
      {"A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
      {"A=1", {{"A", "1"}}},
      // Lines it cannot read are skipped, the rest still counts.
      {"no equals sign\nA=1\n", {{"A", "1"}}},
      {"=value\n1A=x\nBAD KEY=x\nOK=1\n", {{"OK", "1"}}},
      {"A='unterminated\nB=\"unterminated\nC=3\n", {{"C", "3"}}},
      {"A='q' trailing\nB=\"q\" trailing\nC=3\n", {{"C", "3"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dc::parse_dotenv(c.text), c.expected) << "text: " << c.text;
  }
}

TEST(LoadDotenv, SetsOnlyVariablesNotAlreadySet) {
  TempDir dir;
  ScopedEnv a("TALLOWIN_DOTENV_A", std::nullopt);
  ScopedEnv b("TALLOWIN_DOTENV_B", std::string("from environment"));
  ScopedEnv c("TALLOWIN_DOTENV_C", std::string(""));
  testsupport::write_file(dir / ".env",
                          "TALLOWIN_DOTENV_A=from file\nTALLOWIN_DOTENV_B=ignored\n"
                          "TALLOWIN_DOTENV_C=ignored too\n");
  EXPECT_EQ(dc::load_dotenv(dir / ".env"), 1u);
  EXPECT_EQ(dc::get_env("TALLOWIN_DOTENV_A"), "from file");
  EXPECT_EQ(dc::get_env("TALLOWIN_DOTENV_B"), "from environment");
  // Set but empty still counts as set.
  EXPECT_EQ(dc::get_env("TALLOWIN_DOTENV_C"), "");
}

TEST(LoadDotenv, FirstOfRepeatedKeysWins) {
  TempDir dir;
  ScopedEnv a("TALLOWIN_DOTENV_A", std::nullopt);
  testsupport::write_file(dir / ".env", "TALLOWIN_DOTENV_A=first\nTALLOWIN_DOTENV_A=second\n");
  EXPECT_EQ(dc::load_dotenv(dir / ".env"), 1u);
  EXPECT_EQ(dc::get_env("TALLOWIN_DOTENV_A"), "first");
}

TEST(LoadDotenv, NothingFromFolderOrMissingFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / ".env");
  EXPECT_EQ(dc::load_dotenv(dir / ".env"), 0u);
  EXPECT_EQ(dc::load_dotenv(dir / "missing.env"), 0u);
}

}  // namespace
