// The gateway's guide as media servers and the page meet it: /guide.xml
// beside /playlist.m3u (ids, names, programmes in UTC, tv_validate_file),
// its validators, 304s and gzip, /api/guide's windows and its refusals,
// and the page's now and next and guide grid in headless Chromium. Each
// test fills a store of its own, with a known guide or with the guide
// tables read from an emulated ATSC or DVB-T box's stream (as a gateway
// that ran before would have left it), then runs the gateway as a process
// on it and reads it with curl. Boxes are on 127.79.12.x.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "guide.h"
#include "lumabox/address.h"
#include "lumabox/box.h"
#include "store/guide_store.h"
#include "store/store.h"
#include "support/gateway.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/raw_http.h"
#include "support/utc_text.h"
#include "ts/ts_guide.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using lttest::header;

std::string utc_xmltv(int64_t t) {
  return lttest::utc_text(t, "%Y%m%d%H%M%S +0000");
}

using Prog = lttest::LineupProgram;

// Out of channel order, as a scan lists them: two programs on one
// multiplex, one on another, one with no guide at all, one with no
// virtual channel (named by frequency and program number).
const std::vector<Prog> kPrograms = {{189000000, 1, "9.1", "RIVERTV"},
                                     {189000000, 2, "9.2", "RIVER-2"},
                                     {491000000, 3, "3.1", "KBOX-HD"},
                                     {551000000, 1, "11.1", "METRO"},
                                     {605000000, 4, "", "PLAIN"}};

// A line-up of the programs on the box `device` at `ip`, locked as `lock`.
json lineup_of(std::vector<Prog> list, const std::string &device = "0A0B0C0D",
               const std::string &ip = "127.79.12.1",
               const std::string &lock = "8vsb") {
  for (Prog &p : list) p.lock = lock;
  return lttest::lineup_json(device, ip, list);
}

// The hour the test's guide is laid out from (UTC), so that an event is on
// now on every guided channel whatever the time of day.
int64_t hour0() {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  return now - now % 3600;
}

// One multiplex's guide: each program gets events of `minutes` minutes
// from two hours before hour0 to ten hours after, titled "NAME #i".
lt::guide::Guide guide_of(uint32_t hz, const std::vector<Prog> &programs,
                          int minutes, int64_t h0) {
  lt::guide::Guide g;
  for (const Prog &p : programs) {
    if (p.hz != hz) continue;
    lt::guide::Channel c;
    c.id = "atsc.7." + std::to_string(hz / 1000000) + "." +
           std::to_string(p.number);
    c.standard = "atsc";
    c.number = p.vchannel;
    c.name = p.name;
    c.frequency = hz;
    c.program = static_cast<uint16_t>(p.number);
    g.channels.push_back(c);
    int i = 0;
    for (int64_t t = h0 - 7200; t < h0 + 36000; t += 60 * minutes, i++) {
      lt::guide::Event e;
      e.channel = c.id;
      e.event_id = static_cast<uint32_t>(100 + i);
      e.times_known = true;
      e.start = t;
      e.end = t + 60 * minutes;
      e.title = p.name + " #" + std::to_string(i);
      e.description = "Episode " + std::to_string(i) + " of " + p.name;
      e.language = "eng";
      g.events.push_back(e);
    }
  }
  g.complete = true;
  return g;
}

// The first group of every match of `re` in `text`.
std::vector<std::string> all(const std::string &text, const std::string &re) {
  std::vector<std::string> out;
  std::regex r(re);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), r);
       it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

// tv_validate_file with the DTD it was installed with, not one fetched.
lttest::Finished validate(const std::string &file) {
  return lttest::run_program(
      {"/usr/bin/env", "XMLTV_SUPPLEMENT=/usr/share/xmltv", "tv_validate_file",
       file},
      120);
}

// The emulated boxes' titles that hold a character XML escapes, as the
// XMLTV must write them. A title with such a character that is not here
// fails the check that meets it, until its written form is added.
const std::map<std::string, std::string> kTitlesInXml = {
    {"The Clockmaker's Daughter", "The Clockmaker&apos;s Daughter"},
    {"Poets' Corner", "Poets&apos; Corner"},
};

std::string title_in_xml(const std::string &title) {
  auto known = kTitlesInXml.find(title);
  if (known != kTitlesInXml.end()) return known->second;
  EXPECT_EQ(title.find_first_of("&<>\"'"), std::string::npos)
      << title << ": how the XMLTV writes it belongs in kTitlesInXml";
  return title;
}

class ServeGuide : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lttest::have_command("curl")) GTEST_SKIP() << "curl is not installed";
    dir_ = lttest::scratch_dir(
        std::string("serve_guide_") +
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    data_ = (dir_ / "data").string();
    lineup_path_ = (dir_ / "lineup.json").string();
    write_lineup(kPrograms);
  }

  void TearDown() override {
    stop_gateway();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void write_lineup(const std::vector<Prog> &list) {
    write_lineup(lineup_of(list));
  }
  void write_lineup(const json &lineup) {
    lttest::write_lineup(lineup_path_, lineup);
  }

  // Stores the guides as a gateway that ran before on this directory
  // would have: the store is closed again before the gateway opens it.
  void fill_store(const std::vector<lt::guide::Guide> &guides,
                  const std::vector<uint32_t> &frequencies) {
    std::string why;
    auto store = lumaserve::Store::open(data_, &why);
    ASSERT_TRUE(store) << why;
    lumaserve::GuideStore guide(store.get());
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (size_t i = 0; i < guides.size(); i++)
      ASSERT_TRUE(guide.put(frequencies[i], guides[i], now, &why)) << why;
  }

  void fill_default_guide(int minutes = 30) {
    h0_ = hour0();
    fill_store({guide_of(189000000, kPrograms, minutes, h0_),
                guide_of(491000000, kPrograms, minutes, h0_)},
               {189000000, 491000000});
  }

  void start_gateway(std::vector<std::string> extra = {},
                     const std::string &box = "127.79.12.1") {
    port_ = lttest::free_tcp_port();
    std::vector<std::string> options = {"--box",      box,      "--lineup",
                                        lineup_path_, "--data", data_};
    options.insert(options.end(), extra.begin(), extra.end());
    gateway_.set_request_seconds(20);
    ASSERT_TRUE(gateway_.start(
        port_,
        lttest::gateway_command("127.0.0.1:" + std::to_string(port_), options),
        log()))
        << gateway_.said();
  }

  void stop_gateway() {
    if (gateway_.running()) {
      EXPECT_EQ(gateway_.stop(SIGTERM), 0) << gateway_.said();
    }
  }

  std::string url(const std::string &path) const { return gateway_.url(path); }
  std::string log() const { return (dir_ / "serve.log").string(); }

  // Status and body of a GET by curl, its response head in *head.
  std::pair<int, std::string> get(const std::string &path,
                                  const std::string &args = "",
                                  std::string *head = nullptr) {
    lttest::Reply r = gateway_.get(path, args);
    if (head) *head = r.head;
    return {r.code, r.body};
  }

  // With the gateway serving the programs of `rf` on the box `device`:
  // the playlist names each once, the XMLTV's channels are the playlist's
  // tvg-ids in its order, and under each the programmes (start, stop and
  // title, in UTC) are the program's schedule over one of `spans`, the
  // spans its tables may have announced while they were read. The
  // documents are kept as artifacts under `what`.
  void expect_schedules(const lumabox::RfChannel &rf, const std::string &device,
                        const std::vector<std::pair<int64_t, int64_t>> &spans,
                        const std::string &what) {
    auto [code, m3u] = get("/playlist.m3u");
    ASSERT_EQ(code, 200);
    std::map<std::string, std::string> id_of;  // by name
    std::vector<std::string> ids;
    std::regex entry("tvg-id=\"([^\"]*)\"[^\n]*tvg-name=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(m3u.begin(), m3u.end(), entry);
         it != std::sregex_iterator(); ++it) {
      ids.push_back((*it)[1].str());
      id_of[(*it)[2].str()] = (*it)[1].str();
    }
    ASSERT_EQ(ids.size(), rf.programs.size()) << m3u;
    auto [xcode, xml] = get("/guide.xml");
    ASSERT_EQ(xcode, 200);
    EXPECT_EQ(all(xml, "<channel id=\"([^\"]*)\">"), ids);
    // Kept beside the screenshots, to read as a media server would.
    fs::create_directories(LT_ARTIFACT_DIR);
    std::string kept = std::string(LT_ARTIFACT_DIR) + "/serve_guide_" + what;
    std::ofstream(kept + ".xml", std::ios::trunc) << xml;
    std::ofstream(kept + ".m3u", std::ios::trunc) << m3u;
    if (lttest::have_command("tv_validate_file")) {
      lttest::Finished v = validate(kept + ".xml");
      EXPECT_EQ(v.code, 0) << v.out << v.err;
    }

    for (const lumabox::RfProgram &p : rf.programs) {
      SCOPED_TRACE(p.name);
      ASSERT_EQ(id_of.count(p.name), 1u) << m3u;
      const std::string &id = id_of[p.name];
      EXPECT_EQ(id.rfind(device + "-", 0), 0u) << id;
      std::vector<std::string> got;
      std::regex programme(
          "<programme start=\"([^\"]*)\" stop=\"([^\"]*)\" channel=\"" +
          std::regex_replace(id, std::regex("\\."), "\\.") +
          "\">\n    <title[^>]*>([^<]*)</title>");
      for (auto it = std::sregex_iterator(xml.begin(), xml.end(), programme);
           it != std::sregex_iterator(); ++it)
        got.push_back((*it)[1].str() + " " + (*it)[2].str() + " " +
                      (*it)[3].str());
      std::vector<std::string> want;
      for (const auto &span : spans) {
        want.clear();
        for (const lumabox::TsEvent &e :
             lumabox::schedule_events(p.schedule, span.first, span.second))
          want.push_back(utc_xmltv(e.start) + " " +
                         utc_xmltv(e.start + e.duration) + " " +
                         title_in_xml(e.show->title));
        ASSERT_FALSE(want.empty());
        if (got == want) break;
      }
      EXPECT_EQ(got, want);
    }
  }

  fs::path dir_;
  std::string data_, lineup_path_;
  lttest::Gateway gateway_;
  int port_ = 0;
  int64_t h0_ = 0;
};

TEST_F(ServeGuide, GuideNamesThePlaylistsChannelsWithTheirProgrammesInUtc) {
  ASSERT_NO_FATAL_FAILURE(fill_default_guide());
  ASSERT_NO_FATAL_FAILURE(start_gateway());
  auto [code, m3u] = get("/playlist.m3u");
  ASSERT_EQ(code, 200);
  EXPECT_EQ(m3u.substr(0, m3u.find('\n')),
            "#EXTM3U x-tvg-url=\"" + url("/guide.xml") + "\"");
  std::vector<std::string> tvg_ids = all(m3u, "tvg-id=\"([^\"]*)\"");
  std::vector<std::string> want = {"0A0B0C0D-3.1", "0A0B0C0D-9.1",
                                   "0A0B0C0D-9.2", "0A0B0C0D-11.1",
                                   "0A0B0C0D-605000000.4"};
  EXPECT_EQ(tvg_ids, want);

  std::string head;
  auto [xcode, xml] = get("/guide.xml", "", &head);
  ASSERT_EQ(xcode, 200) << xml;
  EXPECT_EQ(header(head, "Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(all(xml, "<channel id=\"([^\"]*)\">"), want) << xml.substr(0, 2000);
  EXPECT_NE(xml.find("  <channel id=\"0A0B0C0D-9.1\">\n"
                     "    <display-name>9.1 RIVERTV</display-name>\n"
                     "    <display-name>RIVERTV</display-name>\n"
                     "    <display-name>9.1</display-name>\n"
                     "  </channel>\n"),
            std::string::npos);
  // The guided channels' every event, at its UTC time, in order; none on
  // the channels without a guide.
  for (const Prog &p : kPrograms) {
    std::string id =
        p.vchannel.empty() ? "0A0B0C0D-605000000.4" : "0A0B0C0D-" + p.vchannel;
    std::vector<std::string> starts =
        all(xml, "<programme start=\"([^\"]*)\" stop=\"[^\"]*\" channel=\"" +
                     std::regex_replace(id, std::regex("\\."), "\\.") + "\"");
    bool guided = p.hz == 189000000 || p.hz == 491000000;
    if (!guided) {
      EXPECT_TRUE(starts.empty()) << id;
      continue;
    }
    ASSERT_EQ(starts.size(), 24u) << id;
    for (size_t i = 0; i < starts.size(); i++)
      EXPECT_EQ(starts[i],
                utc_xmltv(h0_ - 7200 + 1800 * static_cast<int64_t>(i)))
          << id << " event " << i;
  }
  std::string first = "<programme start=\"" + utc_xmltv(h0_ - 7200) +
                      "\" stop=\"" + utc_xmltv(h0_ - 5400) +
                      "\" channel=\"0A0B0C0D-9.1\">\n"
                      "    <title lang=\"en\">RIVERTV #0</title>\n"
                      "    <desc lang=\"en\">Episode 0 of RIVERTV</desc>\n";
  EXPECT_NE(xml.find(first), std::string::npos) << xml.substr(0, 3000);
}

TEST_F(ServeGuide, GuidePassesTheXmltvValidator) {
  if (!lttest::have_command("tv_validate_file"))
    GTEST_SKIP() << "tv_validate_file is not installed (Debian: xmltv-util)";
  // Names a guide may carry that XML must escape, and text in UTF-8.
  std::vector<Prog> guided = {{189000000, 1, "9.1", "R&D <TV>"},
                              {189000000, 2, "9.2", "Café \"2\""},
                              {491000000, 3, "3.1", "KBOX-HD"}};
  write_lineup(guided);
  h0_ = hour0();
  ASSERT_NO_FATAL_FAILURE(fill_store({guide_of(189000000, guided, 45, h0_),
                                      guide_of(491000000, guided, 45, h0_)},
                                     {189000000, 491000000}));
  ASSERT_NO_FATAL_FAILURE(start_gateway());
  std::string file = (dir_ / "guide.xml").string();
  ASSERT_EQ(lttest::sh("curl -s -o " + file + " '" + url("/guide.xml") + "'"),
            0);
  lttest::Finished v = validate(file);
  EXPECT_EQ(v.code, 0) << v.out << v.err;
  EXPECT_NE(v.out.find("Validated ok"), std::string::npos) << v.out << v.err;
  std::string xml = lttest::file_text(file);
  EXPECT_NE(xml.find("<display-name>9.1 R&amp;D &lt;TV&gt;</display-name>"),
            std::string::npos);
  EXPECT_NE(xml.find("<title lang=\"en\">Café &quot;2&quot; #0</title>"),
            std::string::npos);

  // With the channels that have no guide: the validator's only complaint
  // is that those have no programmes.
  stop_gateway();
  write_lineup(kPrograms);
  ASSERT_NO_FATAL_FAILURE(start_gateway());
  ASSERT_EQ(lttest::sh("curl -s -o " + file + " '" + url("/guide.xml") + "'"),
            0);
  v = validate(file);
  std::string said = v.out + v.err;
  EXPECT_EQ(v.code, 1) << said;
  // Its report ends with a count ("1 error found."), the lines before it
  // are what it found.
  std::vector<std::string> lines;
  std::istringstream in(said);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.find(" found.") == std::string::npos)
      lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "No programme entries found for 0A0B0C0D-11.1",
                       "No programme entries found for 0A0B0C0D-605000000.4"}))
      << said;
}

TEST_F(ServeGuide, GuideValidatorsAnswer304AndGzip) {
  ASSERT_NO_FATAL_FAILURE(fill_default_guide());
  ASSERT_NO_FATAL_FAILURE(start_gateway());
  std::string head;
  auto [code, xml] = get("/guide.xml", "", &head);
  ASSERT_EQ(code, 200);
  std::string etag = header(head, "ETag");
  std::string modified = header(head, "Last-Modified");
  ASSERT_EQ(etag.size() > 2 && etag.front() == '"' && etag.back() == '"', true)
      << head;
  ASSERT_NE(modified.find(" GMT"), std::string::npos) << head;
  EXPECT_EQ(header(head, "Vary"), "Accept-Encoding");

  struct Case {
    std::string what, headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"its tag", "-H 'If-None-Match: " + etag + "'", 304},
      {"its tag, weak", "-H 'If-None-Match: W/" + etag + "'", 304},
      {"its tag among others", "-H 'If-None-Match: \"x\", " + etag + "'", 304},
      {"any tag", "-H 'If-None-Match: *'", 304},
      {"another tag", "-H 'If-None-Match: \"other\"'", 200},
      {"its date", "-H 'If-Modified-Since: " + modified + "'", 304},
      {"a date before it",
       "-H 'If-Modified-Since: Thu, 01 Jan 2015 00:00:00 GMT'", 200},
      {"a date not in the HTTP form", "-H 'If-Modified-Since: yesterday'", 200},
      {"another tag beside its date (the tag decides)",
       "-H 'If-None-Match: \"other\"' -H 'If-Modified-Since: " + modified + "'",
       200},
  };
  for (const Case &c : cases) {
    std::string h;
    auto [status, body] = get("/guide.xml", c.headers, &h);
    EXPECT_EQ(status, c.status) << c.what << "\n" << h;
    if (status == 304) {
      EXPECT_TRUE(body.empty()) << c.what;
      EXPECT_EQ(header(h, "ETag"), etag) << c.what;
    } else {
      EXPECT_EQ(body, xml) << c.what;
    }
  }

  // gzip for a client that takes it: the same document, a tag of its own.
  std::string gz_head;
  auto [gz_code, gz_body] =
      get("/guide.xml", "--compressed -H 'Accept-Encoding: gzip'", &gz_head);
  EXPECT_EQ(gz_code, 200);
  EXPECT_EQ(header(gz_head, "Content-Encoding"), "gzip") << gz_head;
  EXPECT_EQ(gz_body, xml);
  std::string gz_etag = header(gz_head, "ETag");
  EXPECT_NE(gz_etag, etag);
  long length = std::atol(header(gz_head, "Content-Length").c_str());
  EXPECT_GT(length, 0);
  EXPECT_LT(length * 4, static_cast<long>(xml.size())) << "compressed";
  EXPECT_EQ(
      get("/guide.xml", "--compressed -H 'If-None-Match: " + gz_etag + "'")
          .first,
      304);
  for (const char *refuses : {"gzip;q=0", "identity", "*;q=0", "br"}) {
    std::string h;
    get("/guide.xml", std::string("-H 'Accept-Encoding: ") + refuses + "'", &h);
    EXPECT_EQ(header(h, "Content-Encoding"), "") << refuses;
  }
  for (const char *takes : {"deflate, gzip;q=0.5", "*", "x-gzip"}) {
    std::string h;
    get("/guide.xml", std::string("-H 'Accept-Encoding: ") + takes + "'", &h);
    EXPECT_EQ(header(h, "Content-Encoding"), "gzip") << takes;
  }
  // HEAD: the headers of the GET, no body.
  std::string h;
  auto [head_code, head_body] = get("/guide.xml", "-I", &h);
  EXPECT_EQ(head_code, 200);
  EXPECT_EQ(header(h, "ETag"), etag);
  EXPECT_EQ(std::atol(header(h, "Content-Length").c_str()),
            static_cast<long>(xml.size()));

  // A new line-up is a new document: the old tag no longer matches.
  stop_gateway();
  std::vector<Prog> fewer(kPrograms.begin(), kPrograms.begin() + 3);
  write_lineup(fewer);
  ASSERT_NO_FATAL_FAILURE(start_gateway());
  auto [after, _] = get("/guide.xml", "-H 'If-None-Match: " + etag + "'", &h);
  EXPECT_EQ(after, 200);
  EXPECT_NE(header(h, "ETag"), etag);
}

// Clients that ask at once, before the document is made, each get it
// whole, plain or gzipped as they asked, the same as one alone.
TEST_F(ServeGuide, ClientsAskingAtOnceGetTheSameDocument) {
  ASSERT_NO_FATAL_FAILURE(fill_default_guide());
  ASSERT_NO_FATAL_FAILURE(start_gateway());
  constexpr int kClients = 8;
  std::string cmd = "curl -s --parallel --parallel-max " +
                    std::to_string(kClients) + " --max-time 30";
  for (int i = 0; i < kClients; i++)
    cmd += std::string(i ? " -:" : "") + (i % 2 ? " --compressed" : "") +
           " -o " + (dir_ / ("at-once-" + std::to_string(i))).string() + " '" +
           url("/guide.xml") + "'";
  ASSERT_EQ(lttest::sh(cmd), 0) << cmd;
  auto [code, xml] = get("/guide.xml");
  ASSERT_EQ(code, 200);
  ASSERT_NE(xml.find("<programme "), std::string::npos);
  for (int i = 0; i < kClients; i++)
    EXPECT_EQ(
        lttest::file_text((dir_ / ("at-once-" + std::to_string(i))).string()),
        xml)
        << "client " << i;
}

TEST_F(ServeGuide, ApiGuideWindowsAndRefusals) {
  ASSERT_NO_FATAL_FAILURE(fill_default_guide(60));
  ASSERT_NO_FATAL_FAILURE(start_gateway());
  // 2026-12-31T18:00:00Z
  const int64_t t18 = 1798740000;
  struct Case {
    std::string query;
    int status;
    int64_t from, to;     // expected when 200 (0: not checked)
    std::string message;  // a part of the refusal
  };
  const std::vector<Case> cases = {
      {"from=1798740000&to=1798743600", 200, t18, t18 + 3600, ""},
      {"from=2026-12-31T18:00:00Z", 200, t18, t18 + 3 * 3600, ""},
      {"from=2026-12-31T18:00Z", 200, t18, 0, ""},
      {"from=2026-12-31T18:00:00.250Z", 200, t18, 0, ""},
      {"from=2026-12-31T19:30:00%2B01:30", 200, t18, 0, ""},
      {"from=2026-12-31T13:00:00-0500", 200, t18, 0, ""},
      {"from=2026-12-31T18:00:00", 200, t18, 0, ""},
      {"from=2026-12-31", 200, t18 - 18 * 3600, 0, ""},
      {"from=1798740000&to=2027-01-01T00:00:00Z", 200, t18, t18 + 6 * 3600, ""},
      {"from=yesterday", 400, 0, 0, "from: expected"},
      {"from=2026-02-30", 400, 0, 0, "from: expected"},
      {"from=2026-12-31T25:00Z", 400, 0, 0, "from: expected"},
      {"from=2026-12-31T18:00:00Zjunk", 400, 0, 0, "from: expected"},
      {"to=12abc", 400, 0, 0, "to: expected"},
      {"from=1798743600&to=1798740000", 400, 0, 0, "after"},
      {"from=1798740000&to=1798740000", 400, 0, 0, "after"},
      {"from=0&to=1798740000", 400, 0, 0, "14 days"},
      {"channel=99.9", 404, 0, 0, "no channel 99.9"},
  };
  for (const Case &c : cases) {
    auto [status, body] = get("/api/guide?" + c.query);
    EXPECT_EQ(status, c.status) << c.query << ": " << body;
    if (c.status != 200) {
      EXPECT_NE(body.find(c.message), std::string::npos)
          << c.query << ": " << body;
      continue;
    }
    json j = json::parse(body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << c.query << ": " << body;
    EXPECT_EQ(j["from"], c.from) << c.query;
    if (c.to) {
      EXPECT_EQ(j["to"], c.to) << c.query;
    }
  }

  // By default: from now, three hours; every channel in channel order.
  auto [code, body] = get("/api/guide");
  ASSERT_EQ(code, 200);
  json j = json::parse(body);
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  EXPECT_LE(std::abs(j["from"].get<int64_t>() - now), 5);
  EXPECT_EQ(j["to"].get<int64_t>() - j["from"].get<int64_t>(), 3 * 3600);
  EXPECT_EQ(j["store"], true);
  std::vector<std::string> keys;
  for (const auto &c : j["channels"]) keys.push_back(c["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"3.1", "9.1", "9.2", "11.1",
                                            "605000000-4"}));

  // One channel, as the playlist names it: the events overlapping the
  // window, the one on at its start included.
  int64_t from = h0_ + 1800, to = h0_ + 3 * 3600;
  std::tie(code, body) =
      get("/api/guide?channel=9.1&from=" + std::to_string(from) +
          "&to=" + std::to_string(to));
  ASSERT_EQ(code, 200) << body;
  j = json::parse(body);
  ASSERT_EQ(j["channels"].size(), 1u);
  const json &c = j["channels"][0];
  EXPECT_EQ(c["id"], "0A0B0C0D-9.1");
  EXPECT_EQ(c["number"], "9.1");
  EXPECT_EQ(c["name"], "RIVERTV");
  EXPECT_EQ(c["guide"], "atsc.7.189.1");
  ASSERT_EQ(c["events"].size(), 3u) << c.dump();
  for (size_t i = 0; i < 3; i++) {
    const json &e = c["events"][i];
    EXPECT_EQ(e["start"], h0_ + 3600 * static_cast<int64_t>(i)) << e.dump();
    EXPECT_EQ(e["end"], h0_ + 3600 * static_cast<int64_t>(i + 1));
    EXPECT_EQ(e["title"], "RIVERTV #" + std::to_string(i + 2));
    EXPECT_EQ(e["description"],
              "Episode " + std::to_string(i + 2) + " of RIVERTV");
  }
  // A channel with no guide, by its frequency key: listed, no events.
  std::tie(code, body) = get("/api/guide?channel=605000000-4");
  ASSERT_EQ(code, 200) << body;
  j = json::parse(body);
  ASSERT_EQ(j["channels"].size(), 1u);
  EXPECT_EQ(j["channels"][0]["guide"], nullptr);
  EXPECT_TRUE(j["channels"][0]["events"].empty());
}

TEST_F(ServeGuide, WithoutAStoreTheLineUpIsListedAlone) {
  // A data directory that cannot be made: the gateway says so and serves
  // the guide's channels with no programmes.
  std::ofstream((dir_ / "file").string()) << "not a directory";
  data_ = (dir_ / "file" / "data").string();
  ASSERT_NO_FATAL_FAILURE(start_gateway());
  auto [code, xml] = get("/guide.xml");
  ASSERT_EQ(code, 200);
  EXPECT_EQ(all(xml, "<channel id=\"([^\"]*)\">").size(), kPrograms.size());
  EXPECT_EQ(xml.find("<programme"), std::string::npos);
  auto [acode, body] = get("/api/guide");
  ASSERT_EQ(acode, 200);
  json j = json::parse(body);
  EXPECT_EQ(j["store"], false);
  EXPECT_EQ(j["channels"].size(), kPrograms.size());
}

// Reads the emulated tuner's whole multiplex as a host does, through
// `lumatuner save` to a pipe, into `collector` until its guide is whole
// (or a minute passes, for a busy machine).
bool collect_from_box(const std::string &ip, uint32_t hz,
                      lt::guide::GuideCollector *collector, std::string *why) {
  std::string cmd = std::string(LT_SERVE_BIN) + " save " + ip +
                    " - --quiet --channel auto:" + std::to_string(hz);
  FILE *in = popen(cmd.c_str(), "r");
  if (!in) {
    *why = "cannot run " + cmd;
    return false;
  }
  collector->set_frequency(hz);
  std::vector<uint8_t> buf(188 * 256);
  size_t have = 0, total = 0;
  auto end = Clock::now() + std::chrono::seconds(60);
  while (!collector->complete() && Clock::now() < end) {
    size_t n = std::fread(buf.data() + have, 1, buf.size() - have, in);
    if (n == 0) break;
    have += n;
    total += n;
    size_t whole = have / 188 * 188;
    collector->feed(buf.data(), whole);
    std::copy(buf.begin() + static_cast<long>(whole),
              buf.begin() + static_cast<long>(have), buf.begin());
    have -= whole;
  }
  // Closing the pipe ends the save as a reader that leaves would.
  pclose(in);
  if (!collector->complete()) {
    *why = "the guide was not whole after " + std::to_string(total) +
           " bytes of stream";
    return false;
  }
  return true;
}

// The span of the schedule a multiplex's tables announce at `t`: ATSC's
// 56 EITs of three hours from the one that holds t, DVB's eight days of
// schedule (tables 0x50 and 0x51) from t's midnight (UTC). Either is at
// least a week from t, less what passed of its first window.
std::pair<int64_t, int64_t> announced(bool dvb, int64_t t) {
  if (dvb) {
    int64_t day = t - t % 86400;
    return {day, day + 8 * 86400};
  }
  int64_t window = t - t % (3 * 3600);
  return {window, window + 56 * 3 * 3600};
}

// After its guide tables were read from an emulated box's stream, the
// gateway's XMLTV holds each channel's schedule for the span the tables
// announce, at the right UTC times, under the playlist's ids.
TEST_F(ServeGuide, EmulatedBoxesSchedulesReachTheGuide) {
  struct Case {
    const char *what, *model;
    uint32_t hz;
    const char *lock, *ip;
    bool dvb;
  };
  const Case cases[] = {
      {"ATSC", "lumatuner_atsc", 491000000, "8vsb", "127.79.12.20", false},
      {"DVB-T", "lumatuner_dvbt", 482000000, "t8qam64", "127.79.12.21", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    lumabox::BoxConfig cfg;
    cfg.model = c.model;
    cfg.tuner_count = 1;
    ASSERT_TRUE(lumabox::parse_ip(c.ip, &cfg.ip));
    lumabox::Box box(cfg);
    ASSERT_TRUE(box.start()) << c.ip;
    const lumabox::RfChannel *rf = box.config().rf->find(c.hz);
    ASSERT_NE(rf, nullptr);

    // The tables are read again if the span they announce moved on while
    // they were read.
    lt::guide::Guide guide;
    std::pair<int64_t, int64_t> span;
    for (int attempt = 0; attempt < 2; attempt++) {
      int64_t before = static_cast<int64_t>(std::time(nullptr));
      lt::guide::GuideCollector collector;
      std::string why;
      ASSERT_TRUE(collect_from_box(c.ip, c.hz, &collector, &why)) << why;
      span = announced(c.dvb, before);
      if (announced(c.dvb, std::time(nullptr)) == span) {
        guide = collector.guide();
        break;
      }
    }
    ASSERT_TRUE(guide.complete);
    data_ = (dir_ / ("data-" + std::string(c.what))).string();
    ASSERT_NO_FATAL_FAILURE(fill_store({guide}, {c.hz}));

    std::vector<Prog> programs;
    for (const lumabox::RfProgram &p : rf->programs)
      programs.push_back({c.hz, p.number, p.vchannel, p.name});
    char device[9];
    std::snprintf(device, sizeof device, "%08X", box.device_id());
    write_lineup(lineup_of(programs, device, c.ip, c.lock));
    // What the store holds is what this host read; the gateway reads
    // nothing itself.
    ASSERT_NO_FATAL_FAILURE(start_gateway({"--guide-sweep", "off"}, c.ip));

    ASSERT_NO_FATAL_FAILURE(expect_schedules(*rf, device, {span}, c.what));
    stop_gateway();
  }
}

// A viewer's stream through the gateway, or its sweep of an idle tuner, is
// all it takes: once the tables were read, the XMLTV holds every channel
// of that multiplex with its schedule, at the right UTC times, under the
// playlist's ids.
TEST_F(ServeGuide, PlayedOrSweptSchedulesReachTheGuide) {
  struct Case {
    const char *what, *model;
    uint32_t hz;
    const char *lock, *ip;
    bool dvb, sweep;
  };
  const Case cases[] = {
      {"ATSC-played", "lumatuner_atsc", 491000000, "8vsb", "127.79.12.30",
       false, false},
      {"DVB-T-played", "lumatuner_dvbt", 482000000, "t8qam64", "127.79.12.31",
       true, false},
      {"ATSC-swept", "lumatuner_atsc", 491000000, "8vsb", "127.79.12.32", false,
       true},
      {"DVB-T-swept", "lumatuner_dvbt", 482000000, "t8qam64", "127.79.12.33",
       true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    lumabox::BoxConfig cfg;
    cfg.model = c.model;
    cfg.tuner_count = 1;
    ASSERT_TRUE(lumabox::parse_ip(c.ip, &cfg.ip));
    lumabox::Box box(cfg);
    ASSERT_TRUE(box.start()) << c.ip;
    const lumabox::RfChannel *rf = box.config().rf->find(c.hz);
    ASSERT_NE(rf, nullptr);
    std::vector<Prog> programs;
    for (const lumabox::RfProgram &p : rf->programs)
      programs.push_back({c.hz, p.number, p.vchannel, p.name});
    char device[9];
    std::snprintf(device, sizeof device, "%08X", box.device_id());
    write_lineup(lineup_of(programs, device, c.ip, c.lock));
    data_ = (dir_ / ("data-" + std::string(c.what))).string();
    int64_t before = static_cast<int64_t>(std::time(nullptr));
    ASSERT_NO_FATAL_FAILURE(
        start_gateway({"--guide-sweep", c.sweep ? "idle" : "off"}, c.ip));
    // Played: one program of the multiplex until the gateway says its
    // guide is whole and stored. Swept: nothing but the gateway.
    pid_t player = -1;
    if (!c.sweep) {
      EXPECT_EQ(all(get("/guide.xml").second, "(<programme )").size(), 0u)
          << "nothing read yet";
      json programs_json = json::parse(get("/api/programs").second);
      std::string key = programs_json["programs"][0]["key"];
      player = lttest::start_program({"/usr/bin/curl", "-s", "-N", "-o",
                                      "/dev/null", url("/stream/" + key)},
                                     (dir_ / "player.log").string());
      ASSERT_GT(player, 0);
    }
    bool stored = false;
    auto end = Clock::now() + std::chrono::seconds(60);
    while (!stored && Clock::now() < end) {
      json status =
          json::parse(get("/api/guide/status").second, nullptr, false);
      if (status.is_object())
        for (const auto &m : status["multiplexes"])
          stored = stored || (m["frequency"] == c.hz && m["complete"] == true &&
                              m["events"].get<int64_t>() > 0);
      if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (player > 0) lttest::stop_program(player, SIGKILL);
    int64_t after = static_cast<int64_t>(std::time(nullptr));
    ASSERT_TRUE(stored) << get("/api/guide/status").second
                        << lttest::file_text(log());
    auto first = announced(c.dvb, before), last = announced(c.dvb, after);
    ASSERT_NO_FATAL_FAILURE(expect_schedules(
        *rf, device, {first, last, {first.first, last.second}}, c.what));
    // A week ahead on every channel, as a media server's grid would show.
    std::string xml = get("/guide.xml").second;
    std::string week = utc_xmltv(before + 7 * 86400 - 3 * 3600);
    for (const std::string &id : all(xml, "<channel id=\"([^\"]*)\">")) {
      std::string latest;
      for (const std::string &stop :
           all(xml, "stop=\"([^\"]*)\" channel=\"" +
                        std::regex_replace(id, std::regex("\\."), "\\.") +
                        "\""))
        latest = std::max(latest, stop);
      EXPECT_GE(latest, week) << id;
    }
    stop_gateway();
  }
}

TEST_F(ServeGuide, PageShowsNowNextAndTheGridInABrowser) {
  if (!lttest::have_command("python3"))
    GTEST_SKIP() << "python3 is not installed";
  ASSERT_NO_FATAL_FAILURE(fill_default_guide());
  ASSERT_NO_FATAL_FAILURE(start_gateway());
  std::string shot = std::string(LT_ARTIFACT_DIR) + "/serve_guide.png";
  lttest::BrowserRun b = lttest::run_browser_script(
      std::string(LT_SOURCE_DIR) + "/tests/serve_guide_browser.py", url(""),
      shot, (dir_ / "browser.log").string());
  if (b.code == 77) GTEST_SKIP() << b.said;
  EXPECT_EQ(b.code, 0) << b.said << lttest::file_text(log());
}

}  // namespace
