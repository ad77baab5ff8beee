#pragma once
// Support for the end-to-end tests: the real daemons on 127.0.0.1, each in a
// temporary directory of its own, and small blocking clients to talk to them.
//
// Typical use (a test linked through add_e2e_test() in tests/e2e/CMakeLists.txt,
// so it runs with a QCoreApplication and knows VARNOD_BIN):
//
//   #include "e2e.h"
//
//   TEST(Area, Something)
//   {
//       e2e::VarnodProcess varnod;                       // temp dir + free port
//       varnod.settings["Login/administrator"] = "pw";   // written to varnod.conf
//       varnod.writeResource("index.html", "<html/>");   // file under -resourcepath
//       ASSERT_TRUE(varnod.start({"-vv"}));              // waits until the port answers
//
//       e2e::HttpReply r = varnod.get("/data/userrole?sid=a");
//       EXPECT_EQ(r.status, 200);
//       EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
//
//       r = varnod.request("PUT", "/data/login?sid=a", R"({"role":"admin","password":"pw"})");
//
//       EXPECT_EQ(varnod.stop(), 0);                      // SIGTERM, exit code
//       EXPECT_TRUE(varnod.logText().contains("varnod stopped"));
//   }
//
// varnod runs with its working directory set to the temporary directory, so
// varnod_log.txt lands there (logText()); its standard output and standard
// error go to files there too (standardOutput(), standardError()).
//
// For malformed traffic use e2e::rawExchange() (send bytes, read what comes
// back until the server closes) and e2e::sendAndDisconnect().

#include "httpclient.h"
#include "varnodprocess.h"
