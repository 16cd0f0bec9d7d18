// The Prometheus text writer and the process metric families: escaping,
// value forms, histogram buckets and the guard against repeated series.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "panel/http/reply.h"
#include "panel/metrics/exposition.h"
#include "panel/metrics/panel_metrics.h"
#include "panel/metrics/registry.h"
#include "prom_text.h"

namespace fm::panel::metrics {
namespace {

TEST(ExpositionTest, EscapesLabelValues) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"plain", "edge-1", "edge-1"},
      {"double quote", "say \"hi\"", "say \\\"hi\\\""},
      {"backslash", "C:\\fw", "C:\\\\fw"},
      {"line feed", "a\nb", "a\\nb"},
      {"backslash before n stays two characters", "\\n", "\\\\n"},
      {"all together", "\"\\\n", "\\\"\\\\\\n"},
      {"tab and carriage return kept", "a\tb\rc", "a\tb\rc"},
      {"UTF-8 kept", "香港 节点", "香港 节点"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendEscapedLabelValue(out, c.in);
    EXPECT_EQ(out, c.want) << c.name;

    // And the escaped form reads back to the original value.
    ExpositionWriter w;
    ASSERT_TRUE(w.Family("m", "h", MetricType::Gauge));
    // An empty first argument to Sample writes the line under the family name alone, as the
    // expected text in WritesSampleLines shows.
    ASSERT_TRUE(w.Sample("", {{"rule", c.in}}, 1)) << c.name;
    auto parsed = test::ParsePromText(w.Take());
    EXPECT_EQ(parsed.error, "") << c.name;
    ASSERT_EQ(parsed.samples.size(), 1u) << c.name;
    EXPECT_EQ(parsed.samples[0].labels.at("rule"), c.in) << c.name;
  }
}

// HELP text escapes backslash and line feed like label values, but a double quote stays as
// written.
TEST(ExpositionTest, EscapesHelpButNotQuotes) {
  ExpositionWriter w;
  ASSERT_TRUE(w.Family("m", "a \"quoted\" C:\\path\nsecond line", MetricType::Counter));
  EXPECT_EQ(w.Take(),
            "# HELP m a \"quoted\" C:\\\\path\\nsecond line\n"
            "# TYPE m counter\n");
}

// Whole numbers print without a fraction or exponent up to at least 13 digits, very large values
// switch to exponent form such as 1e+300, and the three non-finite values get the fixed spellings
// +Inf, -Inf and NaN.
TEST(ExpositionTest, FormatsValues) {
  struct Case {
    double in;
    std::string_view want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-3, "-3"},
      {1234567890123, "1234567890123"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {1e300, "1e+300"},
      // The largest 64-bit counter as a double is 2^64, written out whole.
      {18446744073709551615.0, "18446744073709551616"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendValue(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Labels come out in the order they were passed, not sorted, and a sample with no labels gets no
// braces at all.
TEST(ExpositionTest, WritesSampleLines) {
  ExpositionWriter w;
  ASSERT_TRUE(w.Family("ferrymesh_rule_bytes_total", "Bytes.", MetricType::Counter));
  EXPECT_TRUE(w.Sample("", {{"rule_id", "rul_a"}, {"protocol", "tcp"}}, 42));
  EXPECT_TRUE(w.Sample("", {}, 7));
  EXPECT_EQ(w.Take(),
            "# HELP ferrymesh_rule_bytes_total Bytes.\n"
            "# TYPE ferrymesh_rule_bytes_total counter\n"
            "ferrymesh_rule_bytes_total{rule_id=\"rul_a\",protocol=\"tcp\"} 42\n"
            "ferrymesh_rule_bytes_total 7\n");
}

TEST(ExpositionTest, DropsRepeatedSeriesAndFamilies) {
  ExpositionWriter w;
  ASSERT_TRUE(w.Family("m", "h", MetricType::Gauge));
  EXPECT_TRUE(w.Sample("", {{"node", "a"}}, 1));
  // The repeat guard keys on family plus the full label set, so the second value 2 is refused and
  // the first value 1 stays in the text.
  EXPECT_FALSE(w.Sample("", {{"node", "a"}}, 2)) << "same series again";
  EXPECT_TRUE(w.Sample("", {{"node", "b"}}, 3));
  // Escaping must not make two different values collide, nor a value that
  // looks like the escaped form of another.
  EXPECT_TRUE(w.Sample("", {{"node", "x\ny"}}, 4));
  // This is a literal backslash followed by n, escaped as x\\\\ny, while the line-feed value above
  // is escaped as x\\ny, so the two are different series and both are kept.
  EXPECT_TRUE(w.Sample("", {{"node", "x\\ny"}}, 5));
  EXPECT_FALSE(w.Sample("", {{"node", "x\ny"}}, 6));

  // A family started twice is refused and its samples dropped until the next
  // family, which works again.
  EXPECT_FALSE(w.Family("m", "again", MetricType::Gauge));
  EXPECT_FALSE(w.Sample("", {{"node", "c"}}, 7));
  ASSERT_TRUE(w.Family("n", "h", MetricType::Gauge));
  EXPECT_TRUE(w.Sample("", {{"node", "a"}}, 8)) << "same labels, other family";

  EXPECT_EQ(w.duplicates(), 2u);
  auto parsed = test::ParsePromText(w.Take());
  EXPECT_EQ(parsed.error, "");
  // Five lines survive: node a = 1, node b = 3, the two x..y values 4 and 5, and family n's node a
  // = 8; the refused values 2, 6 and 7 never reach the text.
  EXPECT_EQ(parsed.samples.size(), 5u);
  EXPECT_EQ(parsed.Value("m", {{"node", "a"}}), 1);
  EXPECT_EQ(parsed.Value("m", {{"node", "x\\ny"}}), 5);
}

// Metric names may contain a colon but may not start with a digit, contain a space or be empty;
// label names may not contain a colon, use the reserved __name__, or appear twice in one sample.
TEST(ExpositionTest, RefusesInvalidNames) {
  ExpositionWriter w;
  EXPECT_FALSE(w.Family("9lives", "h", MetricType::Gauge));
  EXPECT_FALSE(w.Family("has space", "h", MetricType::Gauge));
  EXPECT_FALSE(w.Family("", "h", MetricType::Gauge));
  ASSERT_TRUE(w.Family("ns:ok_1", "h", MetricType::Gauge));
  EXPECT_FALSE(w.Sample("", {{"a:b", "v"}}, 1)) << "colon in a label name";
  EXPECT_FALSE(w.Sample("", {{"__name__", "v"}}, 1)) << "reserved label name";
  EXPECT_FALSE(w.Sample("", {{"a", "1"}, {"a", "2"}}, 1)) << "label twice";
  // Every sample was refused, so the family has only its HELP and TYPE lines and the parser finds
  // zero samples.
  EXPECT_EQ(test::ParsePromText(w.Take()).samples.size(), 0u);
}

TEST(HistogramTest, BucketsAscendCumulativelyAndEndWithInf) {
  // Bounds given out of order, repeated and with +Inf: kept sorted, once each.
  HistogramVec h("lat_seconds", "Latency.", {"route"},
                 {1, 0.1, 0.5, 0.1, std::numeric_limits<double>::infinity()});
  // The duplicate 0.1 collapses, and +Inf is dropped from the stored bounds because the writer
  // always appends it as the final bucket.
  EXPECT_EQ(h.bounds(), (std::vector<double>{0.1, 0.5, 1}));
  // Traced: 0.05 and 0.1 fall at le 0.1 (2), 0.3 adds at 0.5 (3), 0.7 and 1.0 add at 1 (5), 2.0
  // and 30.0 only at +Inf (7); the sum is 34.15.
  for (double v : {0.05, 0.1, 0.3, 0.7, 1.0, 2.0, 30.0}) h.Observe({"/api/rules"}, v);
  h.Observe({"/healthz"}, 0.01);
  // The tuple has two values but the histogram has one label name, so the observation is discarded
  // and the count stays at 7.
  h.Observe({"/api/rules", "extra"}, 0.01);  // wrong tuple length: ignored
  EXPECT_EQ(h.Count({"/api/rules"}), 7u);

  ExpositionWriter w;
  h.Write(w);
  std::string text = w.Take();
  // A value equal to a bound counts in that bound's bucket (le: <=).
  EXPECT_NE(text.find("lat_seconds_bucket{route=\"/api/rules\",le=\"0.1\"} 2\n"
                      "lat_seconds_bucket{route=\"/api/rules\",le=\"0.5\"} 3\n"
                      "lat_seconds_bucket{route=\"/api/rules\",le=\"1\"} 5\n"
                      "lat_seconds_bucket{route=\"/api/rules\",le=\"+Inf\"} 7\n"
                      "lat_seconds_sum{route=\"/api/rules\"} 34.15\n"
                      "lat_seconds_count{route=\"/api/rules\"} 7\n"),
            std::string::npos)
      << text;
  auto parsed = test::ParsePromText(text);
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.types["lat_seconds"], "histogram");
  // Every series lists its buckets in ascending order with +Inf last and
  // counts that never decrease.
  for (std::string route : {"/api/rules", "/healthz"}) {
    // /healthz had a single observation yet still gets all four bucket lines, three bounds plus
    // +Inf.
    auto buckets = parsed.Find("lat_seconds_bucket", {{"route", route}});
    ASSERT_EQ(buckets.size(), 4u) << route;
    // Both start at -1, below any bound and any count, so the first bucket always passes the
    // ordering checks.
    double last_le = -1, last_count = -1;
    for (size_t i = 0; i < buckets.size(); ++i) {
      const std::string& le = buckets[i]->labels.at("le");
      double b = le == "+Inf" ? std::numeric_limits<double>::infinity() : std::stod(le);
      double c = std::stod(buckets[i]->value);
      EXPECT_GT(b, last_le) << route;
      EXPECT_GE(c, last_count) << route;
      last_le = b;
      last_count = c;
    }
    EXPECT_EQ(buckets.back()->labels.at("le"), "+Inf");
    // The le label is appended after the series' own labels, here after route.
    EXPECT_EQ(buckets.back()->label_order.back().first, "le") << "le is the last label";
  }
}

TEST(RegistryTest, WritesFamiliesInOrderWithoutRepeats) {
  CounterVec a("a_total", "A.", {"code"});
  CounterVec b("b_total", "B.", {});
  a.Add({"200"});
  a.Add({"200"}, 2);
  a.Add({"404"});
  a.Add({"200", "x"});  // wrong tuple length: ignored
  b.Add({});
  // Add without an amount adds 1, so "200" holds 1 + 2 = 3.
  EXPECT_EQ(a.Value({"200"}), 3u);
  Registry r;
  r.Register(&a);
  r.Register(&b);
  // Registering the same collector again does not write its family a second time, so the writer
  // sees no duplicate.
  r.Register(&a);  // registered twice: written once
  ExpositionWriter w;
  r.Write(w);
  EXPECT_EQ(w.Take(),
            "# HELP a_total A.\n# TYPE a_total counter\n"
            "a_total{code=\"200\"} 3\n"
            "a_total{code=\"404\"} 1\n"
            "# HELP b_total B.\n# TYPE b_total counter\n"
            "b_total 1\n");
}

TEST(PanelMetricsTest, CountsHeartbeatsAndSignInsByOutcome) {
  // Each reply is counted by its typed outcome; the text is never read, so a
  // reply with a misleading text still counts under its own reason.
  PanelMetrics& m = Process();
  struct HB {
    Outcome outcome;
    const char* result;
    const char* reason;
  } hbs[] = {
      {Outcome::kOk, "accepted", "ok"},
      {Outcome::kUnknownNode, "refused", "unknown_node"},
      {Outcome::kInvalidTimestamp, "refused", "invalid_timestamp"},
      {Outcome::kInvalidSignature, "refused", "invalid_signature"},
      {Outcome::kInvalidNonce, "refused", "invalid_nonce"},
      {Outcome::kTooManyHeartbeats, "refused", "too_many_heartbeats"},
      {Outcome::kReplayedOrExpired, "refused", "replayed_or_expired"},
      {Outcome::kInvalidJSON, "refused", "invalid_json"},
      {Outcome::kNodeIDMismatch, "refused", "node_id_mismatch"},
      {Outcome::kMethodNotAllowed, "refused", "method_not_allowed"},
      {Outcome::kInternalError, "refused", "internal_error"},
  };
  for (const auto& c : hbs) {
    uint64_t before = m.heartbeats.Value({c.result, c.reason});
    // Every reply uses the same status and the same text whatever its outcome, so only the typed
    // outcome can tell the cases apart.
    Response w = errorReply(HttpStatus::kUnauthorized, c.outcome, "unknown node");
    CountHeartbeat(w);
    EXPECT_EQ(m.heartbeats.Value({c.result, c.reason}) - before, 1u) << c.reason;
  }

  struct SI {
    Outcome outcome;
    const char* want;
  } sis[] = {
      {Outcome::kOk, "success"},
      {Outcome::kWrongCredentials, "wrong_credentials"},
      {Outcome::kWrongCode, "wrong_code"},
      {Outcome::kLocked, "locked"},
      {Outcome::kTooManyChecks, "too_many_checks"},
      {Outcome::kInvalidJSON, "invalid_request"},
      {Outcome::kBadRequest, "invalid_request"},
      {Outcome::kServerBusy, "server_busy"},
      {Outcome::kInternalError, "error"},
      {Outcome::kMethodNotAllowed, ""},
  };
  for (const auto& c : sis) {
    // Both kInvalidJSON and kBadRequest map to invalid_request, and kMethodNotAllowed maps to an
    // empty string.
    EXPECT_EQ(SignInOutcome(c.outcome), c.want) << OutcomeName(c.outcome);
  }

  // Every heartbeat reason and sign-in outcome is in the scrape from the
  // start, at 0, before anything happened.
  PanelMetrics fresh;
  ExpositionWriter w;
  fresh.registry.Write(w);
  auto parsed = test::ParsePromText(w.Take());
  ASSERT_EQ(parsed.error, "");
  for (Outcome o : kHeartbeatRefusals) {
    auto found = parsed.Find("ferrymesh_agent_heartbeats_total",
                             {{"result", "refused"}, {"reason", std::string(OutcomeName(o))}});
    ASSERT_EQ(found.size(), 1u) << OutcomeName(o);
    EXPECT_EQ(found[0]->value, "0") << OutcomeName(o);
  }
  for (const auto& c : sis) {
    // An empty expected name has no label value to look up, so that case is skipped here.
    if (*c.want == 0) continue;
    auto found = parsed.Find("ferrymesh_sign_ins_total", {{"outcome", c.want}});
    ASSERT_EQ(found.size(), 1u) << c.want;
    EXPECT_EQ(found[0]->value, "0") << c.want;
  }
}

TEST(PanelMetricsTest, RouteHookCountsByPatternAndStatus) {
  // InstrumentRoute counts under the pattern it was given, not the request path, so /a and /b both
  // add to the same series.
  Handler h = InstrumentRoute("/api/test-route/", [](const Request& r) {
    Response w;
    w.status = r.path == "/api/test-route/missing" ? HttpStatus::kNotFound : HttpStatus::kOK;
    return w;
  });
  PanelMetrics& m = Process();
  uint64_t ok0 = m.requests.Value({"/api/test-route/", "200"});
  uint64_t nf0 = m.requests.Value({"/api/test-route/", "404"});
  Request r;
  r.path = "/api/test-route/a";
  h(r);
  r.path = "/api/test-route/b";
  h(r);
  r.path = "/api/test-route/missing";
  h(r);
  EXPECT_EQ(m.requests.Value({"/api/test-route/", "200"}) - ok0, 2u);
  EXPECT_EQ(m.requests.Value({"/api/test-route/", "404"}) - nf0, 1u);
  // A lower bound is used because the shared histogram may already hold observations for this
  // pattern from elsewhere in the run.
  EXPECT_GE(m.request_seconds.Count({"/api/test-route/"}), 3u);

  ExpositionWriter w;
  m.registry.Write(w);
  // Writing the whole process registry, including the series added above, must produce no repeated
  // family or series.
  EXPECT_EQ(w.duplicates(), 0u);
  EXPECT_EQ(test::ParsePromText(w.Take()).error, "");
}

}  // namespace
}  // namespace fm::panel::metrics
