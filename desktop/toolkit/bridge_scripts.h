#pragma once
// The two scripts the toolkit injects into the top frame of its own pages.
//
// The page script runs in the page's own world and defines the global
// `__TAVRIN__` = { invoke(name, args) -> Promise, Channel }. It holds no
// native handle: it talks to the bridge script only through DOM events on
// the document ("tavrin:invoke", "tavrin:reply", "tavrin:channel",
// "tavrin:ack"), each carrying one JSON text.
//
// The bridge script runs in a script world of its own, the only world where
// the native message handler exists, so neither the page's world nor any
// frame ever sees it. At document start it asks the native side for this
// document's nonce ("hello"): each hello begins a new page load, so only the
// newest top document is answered. It forwards each invocation with its
// nonce and turns native pushes that carry the same nonce into channel
// events.
//
// Wire forms (JSON texts):
//   invoke  page -> bridge   {"id":N,"cmd":"name","args":{...}}
//   hello   bridge -> native {"hello":true}, answered with the nonce text
//   native  bridge -> native {"nonce":"...","call":"<the invoke text>"}
//   reply   native -> page   {"id":N,"ok":true,"value":V} | {"id":N,"ok":false,"error":"text"}
//   push    native -> page   {"channel":ID,"message":V}, several in one script
//   ack     bridge -> native {"nonce":"...","ack":{"<channel id>":N,...}}: N more
//                            messages of that channel taken in (a handler that
//                            answered a promise takes its message in once the
//                            promise settles; closing a channel takes in all)
// A channel argument is {"__tavrinChannel": ID} (desktop_shell/app.h).

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::toolkit {

inline constexpr std::string_view kBridgeWorld = "tavrin-bridge";
inline constexpr std::string_view kMessageHandler = "tavrin";

std::string page_script();
std::string bridge_script();
// JavaScript that delivers pushes (compact JSON texts), in order, in the
// bridge world.
std::string push_script(std::string_view nonce, const std::vector<std::string>& pushes);

}  // namespace tavrin::toolkit
