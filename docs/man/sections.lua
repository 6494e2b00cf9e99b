-- A pandoc filter: keeps the README's level-2 sections whose titles the metadata field "sections"
-- names ("First title|Second title", as the text reads without its marks), in the README's
-- order, each heading one level up; fails when one of them is not there.
function Pandoc(doc)
  local wanted, found = {}, {}
  for title in pandoc.utils.stringify(doc.meta.sections or ""):gmatch("[^|]+") do
    wanted[title] = true
  end
  local keep, blocks = false, {}
  for _, block in ipairs(doc.blocks) do
    if block.t == "Header" and block.level <= 2 then
      local title = pandoc.utils.stringify(block.content)
      keep = block.level == 2 and wanted[title] == true
      if keep then
        found[title] = true
      end
    end
    if keep then
      if block.t == "Header" then
        block.level = block.level - 1
      end
      table.insert(blocks, block)
    end
  end
  for title in pairs(wanted) do
    if not found[title] then
      error("the README has no section \"" .. title .. "\"")
    end
  end
  return pandoc.Pandoc(blocks, pandoc.Meta({}))
end
