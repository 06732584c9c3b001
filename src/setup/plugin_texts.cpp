// The two plug-in files written into opencode and pi. Each holds the program path once, in ENGINE's
// string; the texts are fixed so that a rewrite is byte for byte the same.

#include "setup/plugin_texts.hpp"

namespace zn::setup {

// Holds two TypeScript sources that run the program through execFile and turn an error or
// ten-second timeout into an empty string, so a failed poll looks like no messages. In the
// opencode text, core() keeps the session sets for both entry points: ZephanorNetwork takes events
// by callback, setup() reads a subscription. A five-second timer polls the sessions in idle; the
// delivering set stops overlapping polls of one session, and sessions in subagents are skipped. An
// answer takes its session out of idle before it is prompted, so polling resumes only at the next
// idle status. The pi text tracks a single session in plain variables.
const std::string_view kOpencodePlugin = R"TS(// sorvel network for opencode: written by `sorvel network setup`, removed by `sorvel uninstall`.
// Reports each session's busy or idle state and what it is doing to the network.
// Delivers teammates' messages into idle sessions, on opencode 1.x and 2.x.
import type { Plugin } from "@opencode-ai/plugin";
import { execFile } from "node:child_process";

const ENGINE = "__ENGINE_EXE__";

function run(args: string[], cwd: string): Promise<string> {
  return new Promise((resolve) => {
    execFile(ENGINE, args, { cwd, timeout: 10000, windowsHide: true }, (error, stdout) => {
      resolve(error ? "" : String(stdout).trim());
    });
  });
}

type Put = (session: string, text: string) => Promise<unknown>;

function core(put: Put, fallbackDir: string) {
  const idle = new Set<string>();
  const subagents = new Set<string>();
  const delivering = new Set<string>();
  const known = new Map<string, { dir: string; title: string; task: string }>();
  const info = (id: string, dir?: string) => {
    let s = known.get(id);
    if (!s) {
      s = { dir: dir || fallbackDir, title: "", task: "" };
      known.set(id, s);
    }
    if (dir) s.dir = dir;
    return s;
  };
  const doing = (id: string) => {
    const s = info(id);
    const text = [s.title, s.task].filter((t) => t !== "").join(" · ");
    void run(["hook", "opencode", "doing", "--session", id, "--doing", text], s.dir);
  };
  const deliver = async (id: string) => {
    if (delivering.has(id) || subagents.has(id)) return;
    delivering.add(id);
    try {
      const answer = await run(["hook", "opencode", "poll", "--session", id], info(id).dir);
      if (answer !== "") {
        idle.delete(id);
        await put(id, answer);
      }
    } catch {
      // the next tick tries again
    } finally {
      delivering.delete(id);
    }
  };
  const timer = setInterval(() => {
    for (const id of idle) void deliver(id);
  }, 5000);
  return {
    subagent(id: string) {
      subagents.add(id);
    },
    title(id: string, title: string, dir?: string) {
      if (subagents.has(id) || title.startsWith("New session")) return;
      const s = info(id, dir);
      if (s.title === title) return;
      s.title = title;
      doing(id);
    },
    todo(id: string, task: string, dir?: string) {
      if (subagents.has(id)) return;
      const s = info(id, dir);
      if (s.task === task) return;
      s.task = task;
      doing(id);
    },
    status(id: string, state: string, dir?: string) {
      if (subagents.has(id)) return;
      const s = info(id, dir);
      void run(["hook", "opencode", "status", "--session", id, "--state", state], s.dir);
      if (state === "idle") {
        idle.add(id);
        void deliver(id);
      } else {
        idle.delete(id);
      }
    },
    stop() {
      clearInterval(timer);
    },
    end(id?: string) {
      for (const [sid, s] of [...known]) {
        if (id !== undefined && sid !== id) continue;
        known.delete(sid);
        idle.delete(sid);
        void run(["hook", "opencode", "session-end", "--session", sid], s.dir);
      }
    },
  };
}

export const ZephanorNetwork: Plugin = async ({ client, directory }: any) => {
  const last = new Map<string, { agent?: string; model?: any }>();
  const net = core(async (id, text) => {
    const m = last.get(id) || {};
    await client.session.prompt({
      path: { id },
      body: { agent: m.agent, model: m.model, parts: [{ type: "text", text }] },
    });
  }, directory);
  return {
    event: async ({ event }: any) => {
      const p = event?.properties || {};
      switch (event?.type) {
        case "session.created":
          if (p.info?.parentID) net.subagent(p.info.id);
          break;
        case "message.updated":
          if (p.info?.role === "user") {
            const model = p.info.model || (p.info.providerID ? { providerID: p.info.providerID, modelID: p.info.modelID } : undefined);
            last.set(p.info.sessionID, { agent: p.info.agent, model });
          }
          break;
        case "session.updated":
          if (p.info?.id && typeof p.info.title === "string") net.title(p.info.id, p.info.title, directory);
          break;
        case "todo.updated": {
          const current = (p.todos || []).find((t: any) => t.status === "in_progress");
          net.todo(p.sessionID, current ? String(current.content) : "", directory);
          break;
        }
        case "session.status":
          if (p.sessionID && p.status?.type) net.status(p.sessionID, p.status.type, directory);
          break;
      }
    },
    dispose: async () => {
      net.stop();
    },
  };
};

export async function setup(context: any) {
  if (!context?.events) return;
  const net = core((id, text) => context.session.prompt({ sessionID: id, text }), context.directory);
  const folder = (event: any) => event?.location?.directory || context.directory;
  const abort = new AbortController();
  (async () => {
    try {
      for await (const event of context.events.subscribe({ signal: abort.signal })) {
        const p = event?.properties || {};
        const id = p.sessionID || p.info?.id;
        switch (event?.type) {
          case "session.created":
            if (p.info?.parentID) net.subagent(p.info.id);
            break;
          case "session.renamed":
            net.title(id, String(p.title ?? p.info?.title ?? ""), folder(event));
            break;
          case "session.execution.started":
            net.status(id, "busy", folder(event));
            break;
          case "session.execution.succeeded":
          case "session.execution.failed":
          case "session.execution.interrupted":
            net.status(id, "idle", folder(event));
            break;
          case "session.deleted":
            net.end(id);
            break;
        }
      }
    } catch {
      // a closed subscription ends the plug-in's watch
    }
  })();
  return () => {
    abort.abort();
    net.stop();
    net.end();
  };
}

export default { id: "zephanor-network", server: ZephanorNetwork, setup };
)TS";

// The raw string's TS delimiter lets the script contain quotes and brackets; only a bracket
// followed by TS and a quote would end it. session_start has to come first, because it sets the
// session id and folder that run() passes along, and deliver() does nothing while the id is empty.
// turn_end delivers while busy is still true, so that text is sent as "steer"; agent_settled
// clears busy before it polls, so that text goes as a plain message. The timer is created once,
// skips its tick while busy, and is cleared at shutdown before session-end is sent.
const std::string_view kPiPlugin = R"TS(// sorvel network for pi: written by `sorvel network setup`, removed by `sorvel uninstall`.
// Gives each session the network's tools, deferred: kept out of the model's context until it looks for them.
// Tells the network whether the session is busy and what it is called, and delivers teammates' messages into it.
import type { ExtensionAPI } from "@earendil-works/pi-coding-agent";
import { execFile } from "node:child_process";

const ENGINE = "__ENGINE_EXE__";

export default function (pi: ExtensionAPI) {
  let session = "";
  let cwd = process.cwd();
  let busy = false;
  let delivering = false;
  let timer: ReturnType<typeof setInterval> | undefined;

  const run = (args: string[]): Promise<string> =>
    new Promise((resolve) => {
      execFile(ENGINE, ["hook", "pi", ...args, "--session", session], { cwd, timeout: 10000, windowsHide: true }, (error, stdout) => {
        resolve(error ? "" : String(stdout).trim());
      });
    });

  const deliver = async (event: "post-tool-use" | "poll") => {
    if (session === "" || delivering) return;
    delivering = true;
    try {
      const answer = await run([event]);
      if (answer !== "") pi.sendUserMessage(answer, busy ? { deliverAs: "steer" } : undefined);
    } catch {
      // the next tick tries again
    } finally {
      delivering = false;
    }
  };

  pi.on("session_start", async (_event: any, ctx: any) => {
    session = ctx.sessionManager?.getSessionId?.() ?? "";
    cwd = ctx.cwd ?? cwd;
    pi.registerMcpServer?.({
      name: "zephanor-network",
      command: ENGINE,
      args: ["mcp"],
      env: { ZEPHANOR_NETWORK_AGENT: "pi", ZEPHANOR_NETWORK_SESSION: session },
      exposure: "deferred",
      description: "Message teammates' coding agents and see what each of their sessions is working on",
    });
    await run(["status", "--state", "idle"]);
    const name = pi.getSessionName?.();
    if (name) await run(["doing", "--doing", name]);
    if (!timer) {
      timer = setInterval(() => {
        if (!busy) void deliver("poll");
      }, 5000);
    }
  });
  pi.on("session_info_changed", async (event: any) => {
    await run(["doing", "--doing", event?.name ?? ""]);
  });
  pi.on("agent_start", async () => {
    busy = true;
    await run(["status", "--state", "busy"]);
  });
  pi.on("turn_end", async () => {
    await deliver("post-tool-use");
  });
  pi.on("agent_settled", async () => {
    busy = false;
    await run(["status", "--state", "idle"]);
    await deliver("poll");
  });
  pi.on("session_shutdown", async () => {
    if (timer) clearInterval(timer);
    timer = undefined;
    await run(["session-end"]);
  });
}
)TS";

}  // namespace zn::setup
