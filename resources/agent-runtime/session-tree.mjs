// Session tree side of the runtime host. The agent's tree nests one level per entry, so the
// "get_tree" answer of a long conversation nests deeper than the desktop program's frame reader
// accepts (and deeper than JSON.stringify can write, at a few thousand entries). The tree the
// session manager returns is therefore written as a flat list: its nodes in depth-first order,
// each as {"entry", "label", "labelTimestamp", "parentIndex"}, where "parentIndex" is the
// position of the node's parent in the same list (always earlier) or null for a root, and the
// nodes of one parent keep their order. Callers inside the process still get the nested tree.

const PACKAGE_NAME = "@earendil-works/pi-coding-agent";

export function flattenSessionTree(roots) {
  const nodes = [];
  const pending = [];
  for (let i = roots.length - 1; i >= 0; i -= 1) {
    pending.push([roots[i], null]);
  }
  while (pending.length > 0) {
    const [node, parentIndex] = pending.pop();
    const index = nodes.length;
    nodes.push({ entry: node.entry, label: node.label, labelTimestamp: node.labelTimestamp, parentIndex });
    const children = node.children ?? [];
    for (let i = children.length - 1; i >= 0; i -= 1) {
      pending.push([children[i], index]);
    }
  }
  return nodes;
}

function writeTreesFlat(SessionManager) {
  const getTree = SessionManager?.prototype?.getTree;
  if (typeof getTree !== "function" || getTree.writesFlat) {
    return;
  }
  const flatWhenWritten = function () {
    const roots = getTree.call(this);
    Object.defineProperty(roots, "toJSON", { value: () => flattenSessionTree(roots) });
    return roots;
  };
  flatWhenWritten.writesFlat = true;
  SessionManager.prototype.getTree = flatWhenWritten;
}

export const sessionTreePart = {
  name: "session-tree",
  async prepare() {
    const agent = await import(PACKAGE_NAME);
    writeTreesFlat(agent.SessionManager);
  },
};
