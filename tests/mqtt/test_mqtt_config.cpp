/* The broker settings: the URL as the option takes it. */
#include "mqtt_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

TEST (MqttUrl, ParsesTheFormsThatTheOptionTakes)
{
  struct Case {
    const char *url;
    bool tls;
    const char *user;
    const char *host;
    int port;
    const char *prefix;
  };
  const Case cases[] = {
      {"mqtt://broker/site", false, "", "broker", 1883, "site"},
      {"mqtts://broker/site", true, "", "broker", 8883, "site"},
      {"mqtt://10.0.0.2:1884/site/device-7/", false, "", "10.0.0.2", 1884, "site/device-7"},
      {"mqtts://dev%40fleet@[::1]:8884/a/b/c", true, "dev@fleet", "::1", 8884, "a/b/c"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.url);
    MqttUrl url;
    g_autoptr (GError) error = nullptr;
    ASSERT_TRUE (mqtt_url_parse (c.url, url, &error)) << error->message;
    EXPECT_EQ (url.tls, c.tls);
    EXPECT_EQ (url.user, c.user);
    EXPECT_EQ (url.host, c.host);
    EXPECT_EQ (url.port, c.port);
    EXPECT_EQ (url.prefix, c.prefix);
  }
}

TEST (MqttUrl, RefusesWhatCannotWorkWithoutRepeatingTheUrl)
{
  const char *const bad[] = {
      "broker/site",         "mqtt://",
      "mqtt:///site",        "mqtt://broker",
      "mqtt://broker/",      "mqtt://broker:0/x",
      "mqtt://broker:1x/x",  "mqtt://[::1/x",
      "mqtt://b/$SYS",       "mqtt://b/a/+/c",
      "mqtt://b/a#",         "mqtt://b//a",
      "mqtt://@b/x",         "mqtt://u:secret@b/x",
      "mqtt://b/a?retain=1", "mqtt://b/a\u0085b",
      "mqtt://b/a&b",        "ws://b/x",
  };
  for (const char *text : bad) {
    SCOPED_TRACE (text);
    MqttUrl url;
    g_autoptr (GError) error = nullptr;
    EXPECT_FALSE (mqtt_url_parse (text, url, &error));
    ASSERT_NE (error, nullptr);
    EXPECT_EQ (strstr (error->message, "secret"), nullptr) << error->message;
  }
}

/* MQTT 3.1.1 has every broker take 1 to 23 letters and digits; some refuse anything else. */
TEST (MqttClientId, IsAtMost23LettersAndDigitsAndDiffersPerPrefix)
{
  const char *const prefixes[] = {"site/device-7", "site/device-8", "a",
                                  "a/very/long/prefix/of/many/levels/x", "Zürich"};
  std::set<std::string> ids;
  for (const char *prefix : prefixes) {
    SCOPED_TRACE (prefix);
    const std::string id = mqtt_default_client_id (prefix);
    EXPECT_GE (id.size (), 1u);
    EXPECT_LE (id.size (), 23u) << id;
    for (char c : id)
      EXPECT_TRUE (g_ascii_isalnum (c)) << id;
    EXPECT_EQ (mqtt_default_client_id (prefix), id) << "the same on every run";
    ids.insert (id);
  }
  EXPECT_EQ (ids.size (), G_N_ELEMENTS (prefixes));
}

} // namespace
