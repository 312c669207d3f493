#pragma once
// A reverse proxy on 127.0.0.1, as a user's nginx or a corporate gateway on
// the machine is: each request goes on to one upstream address with its
// method, path, headers and body, and the answer comes back with its
// status, headers and body (hop-by-hop headers aside). python3's
// http.server, one thread per connection.
//
// `drop` names request headers it does not pass on (any case), as a
// gateway that rebuilds each request from the fields it knows does.

#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/process.h"

namespace tavrin::testing {

struct ReverseProxy {
  base::Child child;
  int port = 0;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

inline base::Result<ReverseProxy> start_reverse_proxy(const std::string& host, int port,
                                                      const std::vector<std::string>& drop = {}) {
  std::string dropped;
  for (const auto& name : drop) dropped += (dropped.empty() ? "" : ",") + name;
  base::SpawnOptions o;
  o.argv = {"/usr/bin/python3", "-c",
            "import http.client,sys\n"
            "from http.server import ThreadingHTTPServer,BaseHTTPRequestHandler\n"
            "host,port=sys.argv[1],int(sys.argv[2])\n"
            "HOP={'connection','keep-alive','transfer-encoding','te','upgrade','content-length'}\n"
            "DROP={n.strip().lower() for n in sys.argv[3].split(',') if n.strip()}\n"
            "class H(BaseHTTPRequestHandler):\n"
            "  protocol_version='HTTP/1.1'\n"
            "  def go(self):\n"
            "    n=int(self.headers.get('Content-Length') or 0)\n"
            "    body=self.rfile.read(n) if n else None\n"
            "    c=http.client.HTTPConnection(host,port,timeout=60)\n"
            "    c.putrequest(self.command,self.path,skip_host=True,skip_accept_encoding=True)\n"
            "    for k,v in self.headers.items():\n"
            "      if k.lower() not in HOP and k.lower() not in DROP: c.putheader(k,v)\n"
            "    if body is not None: c.putheader('Content-Length',str(len(body)))\n"
            "    c.endheaders(body)\n"
            "    r=c.getresponse()\n"
            "    data=r.read()\n"
            "    self.send_response(r.status)\n"
            "    for k,v in r.getheaders():\n"
            "      if k.lower() not in HOP: self.send_header(k,v)\n"
            "    self.send_header('Content-Length',str(len(data)))\n"
            "    self.end_headers()\n"
            "    self.wfile.write(data)\n"
            "    c.close()\n"
            "  do_GET=do_POST=do_PUT=do_PATCH=do_DELETE=go\n"
            "  def log_message(self,*a): pass\n"
            "s=ThreadingHTTPServer(('127.0.0.1',0),H)\n"
            "print(s.server_address[1],flush=True)\n"
            "s.serve_forever()\n",
            host, std::to_string(port), dropped};
  o.out = base::Stdio::pipe();
  auto child = base::spawn(o);
  if (!child) return base::error(child.error());
  std::string line;
  char c = 0;
  while (::read(child->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  if (line.empty()) return base::error("reverse proxy did not start");
  ReverseProxy p{std::move(*child), std::stoi(line)};
  return p;
}

}  // namespace tavrin::testing
