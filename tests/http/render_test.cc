// The templates a router renders: values from JSON, and partials taken from the files loaded
// with the page, as the settings and status pages share their stylesheet.
#include "http/render.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/support.h"

namespace http::internal {
namespace {

TEST(TemplatesTest, PartialsAreTheFilesLoadedAlongside) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "page.html", "<style>{{> part.css}}</style><p>{{v}}</p>{{> none}}");
  // A partial is a template too: its values come from the page's data, escaped as usual.
  testsupport::WriteFile(dir / "part.css", "a { color: {{colour}}; }");
  Templates t;
  ASSERT_TRUE(t.Load(dir / "*").ok());
  EXPECT_EQ(t.Render("page.html", {{"v", "<x>"}, {"colour", "red"}}),
            "<style>a { color: red; }</style><p>&lt;x&gt;</p>");
  EXPECT_THROW(t.Render("other.html", util::json::Json::object()), std::runtime_error);
}

TEST(TemplatesTest, ShippedPagesCarryTheSharedStylesheet) {
  Templates t;
  ASSERT_TRUE(t.Load(testsupport::SourceDir() + "/web/html/*").ok());
  std::string shared = t.Render("page.css", util::json::Json::object());
  ASSERT_NE(shared.find("header nav a.current"), std::string::npos);
  for (const char* page : {"config.html", "check.html", "status.html"}) {
    std::string html = t.Render(page, util::json::Json::object());
    EXPECT_NE(html.find(shared), std::string::npos) << page;
    EXPECT_EQ(html.find("{{"), std::string::npos) << page;
  }
}

}  // namespace
}  // namespace http::internal
