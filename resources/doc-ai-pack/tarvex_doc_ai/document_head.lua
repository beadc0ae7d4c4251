-- Word writes a document's title, subtitle, authors, date and abstract as paragraphs of their own
-- styles, and pandoc's reader moves them into the metadata, which a Markdown body without a
-- header block drops. They stand first again, where the document has them: the title and the
-- subtitle as headings, the rest as paragraphs. An empty one (Word keeps a Title paragraph with
-- nothing in it) gives nothing.

-- Whether inlines hold nothing but white space.
local function blank(inlines)
  for _, inline in ipairs(inlines) do
    if inline.t == "Str" then
      if inline.text:match("%S") then
        return false
      end
    elseif inline.t ~= "Space" and inline.t ~= "SoftBreak" and inline.t ~= "LineBreak" then
      return false
    end
  end
  return true
end

local function blocks_of(value)
  local kind = pandoc.utils.type(value)
  if kind == "Inlines" then
    if blank(value) then
      return {}
    end
    return { pandoc.Para(value) }
  elseif kind == "Blocks" then
    return value
  elseif kind == "List" then
    local out = {}
    for _, item in ipairs(value) do
      for _, block in ipairs(blocks_of(item)) do
        table.insert(out, block)
      end
    end
    return out
  elseif kind == "string" then
    if not value:match("%S") then
      return {}
    end
    return { pandoc.Para(pandoc.Str(value)) }
  end
  return {}
end

-- Several paragraphs of one style give one heading each.
local function headings_of(value, level)
  local out = {}
  for _, block in ipairs(blocks_of(value)) do
    if block.t == "Para" or block.t == "Plain" then
      if not blank(block.content) then
        table.insert(out, pandoc.Header(level, block.content))
      end
    else
      table.insert(out, block)
    end
  end
  return out
end

function Pandoc(document)
  local meta = document.meta
  local head = {}
  local function add(blocks)
    for _, block in ipairs(blocks) do
      table.insert(head, block)
    end
  end
  if meta.title then add(headings_of(meta.title, 1)) end
  if meta.subtitle then add(headings_of(meta.subtitle, 2)) end
  if meta.author then add(blocks_of(meta.author)) end
  if meta.date then add(blocks_of(meta.date)) end
  if meta.abstract then add(blocks_of(meta.abstract)) end
  for _, block in ipairs(document.blocks) do
    table.insert(head, block)
  end
  document.blocks = head
  return document
end
