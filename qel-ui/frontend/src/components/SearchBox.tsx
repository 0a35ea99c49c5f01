import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router-dom";
import { useDistinctNames } from "../api/queries";
import {
  applySearch,
  hasFilters,
  jobIdOf,
  parseSearch,
  removeFilter,
  removeLastFilter,
  searchPlaceholder,
  searchTokens,
  suggest,
  type SearchFilters,
  type SearchScope,
  type Suggestion,
} from "../lib/search";
import { CloseIcon, SearchIcon } from "./icons";
import { cx } from "./ui";

function typingInField(): boolean {
  const el = document.activeElement as HTMLElement | null;
  if (!el) return false;
  return el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.tagName === "SELECT" || el.isContentEditable;
}

/**
 * Filter chips and a box that reads "kind:", "queue:" and "tag:" tokens and,
 * on the jobs page, the search terms; a pasted job id opens that job.
 */
export function SearchBox({
  filters,
  onChange,
  scope = "plain",
}: {
  filters: SearchFilters;
  onChange: (filters: SearchFilters) => void;
  scope?: SearchScope;
}) {
  const navigate = useNavigate();
  const [text, setText] = useState("");
  const [open, setOpen] = useState(false);
  const [highlight, setHighlight] = useState(-1);
  const input = useRef<HTMLInputElement>(null);
  const names = useDistinctNames();
  const suggestions = open ? suggest(text, filters, names, scope) : [];

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "/" && !event.ctrlKey && !event.metaKey && !event.altKey && !typingInField()) {
        event.preventDefault();
        input.current?.focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const type = (value: string) => {
    setText(value);
    setOpen(true);
    setHighlight(-1);
  };

  const choose = (suggestion: Suggestion) => {
    if (suggestion.isPrefix) {
      type(suggestion.value);
      input.current?.focus();
      return;
    }
    onChange(applySearch(filters, suggestion.value, scope));
    type("");
  };

  const onKeyDown = (event: React.KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      setOpen(true);
      if (suggestions.length === 0) return;
      const step = event.key === "ArrowDown" ? 1 : -1;
      setHighlight((h) => (h + step + suggestions.length) % suggestions.length);
    } else if (event.key === "Enter") {
      event.preventDefault();
      const id = jobIdOf(text);
      if (highlight >= 0 && highlight < suggestions.length) {
        choose(suggestions[highlight]);
      } else if (id !== null) {
        navigate(`/jobs/${id}`);
      } else if (hasFilters(parseSearch(text, scope))) {
        onChange(applySearch(filters, text, scope));
        type("");
      }
    } else if (event.key === "Backspace" && text === "") {
      if (hasFilters(filters)) onChange(removeLastFilter(filters));
    } else if (event.key === "Escape") {
      setOpen(false);
      setHighlight(-1);
    }
  };

  return (
    <div className="relative w-full max-w-xl">
      <div
        className="flex min-h-9 flex-wrap items-center gap-1.5 rounded-md border bg-background px-2 py-1 focus-within:ring-2 focus-within:ring-ring"
        onClick={() => input.current?.focus()}
      >
        <SearchIcon className="shrink-0 text-muted-foreground" />
        {searchTokens(filters).map(({ key, text: chip }) => (
          <span
            key={key}
            className="inline-flex max-w-full items-center gap-1 break-all rounded bg-muted px-1.5 py-0.5 font-mono text-xs"
            data-testid={`chip-${key}`}
          >
            {chip}
            <button
              type="button"
              aria-label={`Remove ${key} filter`}
              className="text-muted-foreground hover:text-foreground"
              onClick={(event) => {
                event.stopPropagation();
                onChange(removeFilter(filters, key));
              }}
            >
              <CloseIcon width={12} height={12} />
            </button>
          </span>
        ))}
        <input
          ref={input}
          value={text}
          onChange={(event) => type(event.target.value)}
          onKeyDown={onKeyDown}
          onFocus={() => setOpen(true)}
          onBlur={() => setOpen(false)}
          placeholder={searchPlaceholder(filters, scope)}
          aria-label={scope === "jobs" ? "Search jobs" : "Filter"}
          className="min-w-[10rem] flex-1 bg-transparent py-0.5 text-sm outline-none placeholder:text-muted-foreground"
        />
      </div>
      {suggestions.length > 0 && (
        <ul
          role="listbox"
          className="absolute z-20 mt-1 w-full overflow-hidden rounded-md border bg-background py-1 shadow-md"
        >
          {suggestions.map((suggestion, index) => (
            <li
              key={suggestion.value}
              role="option"
              aria-selected={index === highlight}
              // mousedown, not click: the box's blur would close the list first
              onMouseDown={(event) => {
                event.preventDefault();
                choose(suggestion);
              }}
              onMouseEnter={() => setHighlight(index)}
              className={cx("cursor-pointer px-3 py-1.5 font-mono text-xs", index === highlight && "bg-accent")}
            >
              {suggestion.value}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
